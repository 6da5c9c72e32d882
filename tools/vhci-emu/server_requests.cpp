// The vhci-emu daemon's control requests: framing, the port table's requests and the test request.
#include <algorithm>

#include "log.h"
#include "server.h"

namespace vhci_emu {
namespace {

// No request has a longer input than the longest plug-in record.
constexpr uint32_t kMaxInput = VHCI_PLUGIN_MAX_SIZE;
// No reply of the table is longer than the largest port-record array.
constexpr size_t kMaxTableOutput = (VHCI_MAX_PORTS + 1) * VHCI_RECORD_SIZE;

std::string Outcome(uint32_t error, size_t outputLength) {
  return "error " + std::to_string(error) + ", output " + std::to_string(outputLength);
}

void LogTableRequest(const RequestHeader& header, uint32_t error, size_t outputLength, const std::string& note) {
  Log("request " + Hex32(header.code) + " input " + std::to_string(header.inputLength) + " capacity " +
      std::to_string(header.capacity) + ": " + Outcome(error, outputLength) + (note.empty() ? "" : ", " + note));
}

}  // namespace

void Server::Reply(Connection& c, uint32_t error, const uint8_t* output, size_t length) {
  AppendReply(c.out, error, output, length);
}

void Server::ProcessFrames(Id id, Connection& c) {
  while (!c.closing && c.role == Role::kControl && !c.awaiting && c.in.size() >= kRequestHeaderSize) {
    const RequestHeader header = ReadRequestHeader(c.in.data());
    if (header.inputLength > kMaxInput) {
      RefuseOversized(c, header);
      continue;
    }
    const size_t frameSize = kRequestHeaderSize + header.inputLength;
    if (c.in.size() < frameSize) break;
    const std::vector<uint8_t> input(c.in.begin() + kRequestHeaderSize, c.in.begin() + static_cast<long>(frameSize));
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(frameSize));
    HandleRequest(id, c, header, input);
  }
  // Bytes after a plug-in request are the channel's first USB/IP traffic.
  if (!c.closing && c.role == Role::kChannel && !c.in.empty()) ProcessReplies(id, c);
}

// Answers 87 at once and drops the input as it arrives, so that the frames after it still line up
// and the daemon never holds more than one record's worth for a connection.
void Server::RefuseOversized(Connection& c, const RequestHeader& header) {
  const size_t present = std::min<size_t>(c.in.size() - kRequestHeaderSize, header.inputLength);
  c.skip = header.inputLength - present;
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(kRequestHeaderSize + present));
  LogTableRequest(header, VHCI_ERROR_BAD_ARGUMENT, 0, "input longer than any request");
  Reply(c, VHCI_ERROR_BAD_ARGUMENT, nullptr, 0);
}

void Server::HandleRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input) {
  if (header.code == VHCI_CODE_TEST_GET_DESCRIPTOR) {
    HandleTestRequest(id, c, header, input);
  } else {
    HandleTableRequest(id, c, header, input);
  }
}

void Server::HandleTableRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> output(std::min<size_t>(header.capacity, kMaxTableOutput));
  size_t length = 0;
  const int error = vhci_control(&table_, header.code, input.data(), input.size(), output.data(), output.size(), &length);
  const bool plugged = error == VHCI_OK && header.code == VHCI_CODE_PLUGIN;
  const int port = plugged ? static_cast<int8_t>(output[VHCI_PLUGIN_PORT]) : 0;
  LogTableRequest(header, static_cast<uint32_t>(error), length, plugged ? "port " + std::to_string(port) : "");
  Reply(c, static_cast<uint32_t>(error), output.data(), length);
  if (plugged) BindChannel(id, c, port);
  if (error == VHCI_OK && header.code == VHCI_CODE_UNPLUG) AfterUnplug(input);
}

// The unplugged ports' data channels end, as the device handles do when the driver drops a device.
void Server::AfterUnplug(const std::vector<uint8_t>& input) {
  const int port = static_cast<int8_t>(input[0]);
  for (int p = 1; p <= table_.count; ++p) {
    if (port == VHCI_ALL_PORTS || port == p) DropChannel(p, VHCI_ERROR_NO_DEVICE, "port " + std::to_string(p) + ": unplugged");
  }
}

void Server::HandleTestRequest(Id id, Connection& c, const RequestHeader& header, const std::vector<uint8_t>& input) {
  int port = 0;
  uint8_t type = 0;
  uint16_t length = 0;
  int error = vhci_read_test_request(input.data(), input.size(), &port, &type, &length);
  if (error == VHCI_OK && header.capacity < VHCI_USBIP_HEADER_SIZE + static_cast<uint32_t>(length)) {
    error = VHCI_ERROR_BAD_ARGUMENT;  // no room for the reply header and the data asked for
  }
  if (error == VHCI_OK) error = StartSubmit(id, header.capacity, port, type, length);
  if (error == VHCI_OK) return;  // answered when the reply comes or the wait ends
  const std::string request =
      input.size() < VHCI_TEST_REQUEST_SIZE
          ? "input " + std::to_string(input.size())
          : "port " + std::to_string(port) + " type " + std::to_string(type) + " length " + std::to_string(length);
  Log("request " + Hex32(header.code) + " " + request + ": " + Outcome(static_cast<uint32_t>(error), 0));
  Reply(c, static_cast<uint32_t>(error), nullptr, 0);
}

// Sends the CMD_SUBMIT on the port's data channel and parks the requester. 0 when sent, else the
// error to answer: 87 for a port out of range, 2 for a port without a device, 1 without a channel.
int Server::StartSubmit(Id requester, uint32_t capacity, int port, uint8_t type, uint16_t length) {
  const vhci_port* entry = vhci_port_at(&table_, port);
  if (entry == nullptr) return VHCI_ERROR_BAD_ARGUMENT;
  if (!entry->plugged) return VHCI_ERROR_NO_DEVICE;
  const Id channelId = channelOfPort_[port];
  const auto channel = connections_.find(channelId);
  if (channel == connections_.end() || channel->second.closing) return VHCI_ERROR_INVALID_FUNCTION;
  const uint32_t seqnum = nextSeqnum_++;
  if (nextSeqnum_ == 0) nextSeqnum_ = 1;
  uint8_t header[VHCI_USBIP_HEADER_SIZE];
  vhci_fill_get_descriptor_submit(header, seqnum, entry->devid, type, length);
  channel->second.out.insert(channel->second.out.end(), header, header + sizeof header);
  pending_.push_back({seqnum, requester, channelId, port, type, length, capacity, Clock::now() + replyTimeout_});
  connections_.at(requester).awaiting = true;
  return VHCI_OK;
}

}  // namespace vhci_emu
