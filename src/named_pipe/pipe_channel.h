// The front-end channel: the service dials the front-end's pipe, keeps one connection, prints
// what the front-end writes and sends it event packets.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "named_pipe/packet.h"
#include "platform/pipe_client.h"

namespace named_pipe {

constexpr const char* kPipeName = "bramble-pipe";

// The connection that one read loop reads from.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<platform::PipeStream> connection) : connection_(std::move(connection)) {}
  // Reads frames until a read fails, printing each on standard output; nothing is acted on.
  void WorkerLoop();

 private:
  std::shared_ptr<platform::PipeStream> connection_;
};

// Dials the pipe (at most 1 s for a busy one). On success the connection becomes the current one.
platform::Result<PipeReader> ConnectToFrontEnd(const std::string& name);

// Sends one packet on the current connection with a single write. Dropped silently before the
// first successful dial; write errors are ignored.
void SendPacket(const std::string& sender, const std::string& receiver, const std::string& cmd, const nlohmann::json& params,
                const nlohmann::json& data, const std::string& id, const std::optional<nlohmann::json>& ret);

// An event packet from the service: backend to front, cmd "event". The event stream gets it too.
void SendEvent(const std::string& topic, const nlohmann::json& payload);

// Dials, serves the connection until it breaks, and dials again, for ever: after a failed dial it
// waits 3 s, after a broken connection it dials at once.
[[noreturn]] void DialLoop(const std::string& name = kPipeName);

// Waits 2 s, then sends "TOPIC_PROGRAM_READY" once.
void SendReadyNotice();

}  // namespace named_pipe
