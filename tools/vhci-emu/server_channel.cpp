// The vhci-emu daemon's data channels: USB/IP replies coming back, waits that end, unplugged ports.
#include <algorithm>

#include "log.h"
#include "server.h"

namespace vhci_emu {
namespace {

// The test request's length is 16 bits, so no reply to it carries more data.
constexpr uint32_t kMaxReplyData = 65535;

}  // namespace

std::string Server::Describe(const Pending& p) {
  return "port " + std::to_string(p.port) + " type " + std::to_string(p.type) + " length " + std::to_string(p.length);
}

void Server::BindChannel(Id id, Connection& c, int port) {
  c.role = Role::kChannel;
  c.port = port;
  channelOfPort_[port] = id;
}

void Server::ProcessReplies(Id id, Connection& c) {
  while (!c.closing && TakeReply(id, c)) {
  }
}

// Consumes one whole reply from the channel's input; false when none is complete yet or the
// stream cannot be followed any more (then the channel is closed).
bool Server::TakeReply(Id id, Connection& c) {
  if (c.in.size() < VHCI_USBIP_HEADER_SIZE) return false;
  const uint8_t* header = c.in.data();
  const uint32_t command = vhci_usbip_command(header);
  if (command != VHCI_USBIP_RET_SUBMIT) {
    Close(id, "port " + std::to_string(c.port) + ": data channel sent command " + std::to_string(command) +
                  " instead of RET_SUBMIT; closing it");
    return false;
  }
  const uint32_t actual = vhci_usbip_actual_length(header);
  if (actual > kMaxReplyData) {
    Close(id, "port " + std::to_string(c.port) + ": RET_SUBMIT with actual_length " + std::to_string(actual) +
                  "; closing the data channel");
    return false;
  }
  const size_t size = VHCI_USBIP_HEADER_SIZE + actual;
  if (c.in.size() < size) return false;
  const uint32_t seqnum = vhci_usbip_seqnum(header);
  const auto match =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.channel == id && p.seqnum == seqnum; });
  if (match != pending_.end()) {
    const Pending pending = *match;
    pending_.erase(match);
    Deliver(pending, c.in.data(), size);
  } else {
    Log("port " + std::to_string(c.port) + ": dropped a RET_SUBMIT no request waits for (seqnum " + std::to_string(seqnum) + ")");
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(size));
  return true;
}

void Server::Deliver(const Pending& pending, const uint8_t* reply, size_t length) {
  if (length > pending.capacity) {
    Finish(pending, VHCI_ERROR_INVALID_FUNCTION, nullptr, 0, "the reply is longer than the output capacity");
    return;
  }
  Finish(pending, VHCI_OK, reply, length, "");
}

// Answers a waiting test request and logs its one line.
void Server::Finish(const Pending& pending, uint32_t error, const uint8_t* output, size_t length, const std::string& note) {
  if (error != VHCI_OK) length = 0;
  Log("request " + Hex32(VHCI_CODE_TEST_GET_DESCRIPTOR) + " " + Describe(pending) + ": error " + std::to_string(error) +
      ", output " + std::to_string(length) + (note.empty() ? "" : ", " + note));
  const auto it = connections_.find(pending.requester);
  if (it == connections_.end() || it->second.closing) return;
  Reply(it->second, error, output, length);
  it->second.awaiting = false;
}

std::vector<Server::Pending> Server::TakePending(Id channel) {
  std::vector<Pending> taken;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->channel == channel) {
      taken.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Server::ExpirePending() {
  const auto now = Clock::now();
  std::vector<Pending> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->deadline <= now) {
      expired.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  const std::string note = "no reply within " + std::to_string(replyTimeout_.count()) + " ms";
  for (const Pending& p : expired) Finish(p, VHCI_ERROR_INVALID_FUNCTION, nullptr, 0, note);
}

// Requests waiting on the port's channel are answered with error, then the channel is closed.
void Server::DropChannel(int port, uint32_t error, const std::string& why) {
  const Id channel = channelOfPort_[port];
  if (channel == 0) return;
  for (const Pending& p : TakePending(channel)) Finish(p, error, nullptr, 0, "the port was unplugged");
  Close(channel, why + "; closing its data channel");
}

}  // namespace vhci_emu
