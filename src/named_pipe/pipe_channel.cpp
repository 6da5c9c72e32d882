// Dial loop, read loop and event sending of the front-end channel.
#include "named_pipe/pipe_channel.h"

#include <chrono>
#include <thread>
#include <vector>

#include "events/local_events.h"
#include "logging/console.h"
#include "runtime/output.h"
#include "utils/format_text.h"
#include "logging/logger.h"

namespace named_pipe {
namespace {

// Replaced by each successful dial and read by every sender; never emptied when a connection
// breaks, so events sent before the next dial are lost on the broken one.
std::shared_ptr<platform::PipeStream> currentConnection;

constexpr size_t kDiscardChunk = 64 * 1024;

void EndOfListening(const platform::Error& error) {
  logging::ConsolePrintln("mutex listen end", error.Text());
  logging::ConsoleLine("listen pipe end");
}

// An oversized body is read and dropped so that the next four bytes read are the next frame's
// size, not a piece of this body.
platform::Error Discard(platform::PipeStream& connection, uint64_t length) {
  std::vector<uint8_t> chunk(kDiscardChunk);
  while (length > 0) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
    if (platform::Error error = connection.ReadFull(chunk.data(), part)) return error;
    length -= part;
  }
  return {};
}

}  // namespace

void PipeReader::WorkerLoop() {
  for (;;) {
    uint8_t prefix[4];
    platform::Error error = connection_->ReadFull(prefix, sizeof prefix);
    if (error) return EndOfListening(error);
    const uint32_t size = FrameSize(prefix);
    runtime::PrintStdout(utils::FormatText("bufSize: %d\n", size));
    if (size > kMaxFrameSize) {
      logging::ConsoleLine("overflow max size");
      error = Discard(*connection_, size);
      if (error) return EndOfListening(error);
      continue;
    }
    std::string body(size, '\0');
    error = connection_->ReadFull(reinterpret_cast<uint8_t*>(body.data()), size);
    if (error) return EndOfListening(error);
    const platform::Result<PipePacket> packet = DecodePacket(body);
    if (!packet) {
      logging::ConsolePrintln("json decode err", packet.Failure().Message());
      continue;
    }
    runtime::PrintStdout("buf: " + DescribePacket(*packet) + "\n");
  }
}

platform::Result<PipeReader> ConnectToFrontEnd(const std::string& name) {
  auto connection = platform::DialPipe(name, std::chrono::seconds(1));
  if (!connection) return connection.Failure();
  std::atomic_store(&currentConnection, *connection);
  return PipeReader(std::move(*connection));
}

void SendPacket(const std::string& sender, const std::string& receiver, const std::string& cmd, const nlohmann::json& params,
                const nlohmann::json& data, const std::string& id, const std::optional<nlohmann::json>& ret) {
  const auto connection = std::atomic_load(&currentConnection);
  if (!connection) return;
  const std::string frame = EncodeFrame(PipePacket{sender, receiver, cmd, params, data, id, ret});
  (void)connection->Write(frame);  // a packet written to a broken connection is lost
}

void SendEvent(const std::string& topic, const nlohmann::json& payload) {
  // The event stream carries the pipe's events too, whether a front-end is connected or not.
  events::Publish(topic, payload);
  const PipePacket packet = EventPacket(topic, payload);
  SendPacket(packet.sender, packet.receiver, packet.cmd, packet.params, packet.data, packet.id, packet.ret);
}

void DialLoop(const std::string& name) {
  for (;;) {
    auto connection = ConnectToFrontEnd(name);
    if (!connection) {
      logging::Infof("[pipe] dial front err: %s", connection.Failure().Text());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      continue;
    }
    connection->WorkerLoop();
    logging::Infof("[pipe] connect eof");
  }
}

void SendReadyNotice() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SendEvent("TOPIC_PROGRAM_READY", nlohmann::json::object());
}

}  // namespace named_pipe
