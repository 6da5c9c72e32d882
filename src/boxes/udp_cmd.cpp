// Box UDP commands.
#include "boxes/udp_cmd.h"

#include "boxes/udp_socket.h"
#include "utils/base64.h"
#include "utils/md5.h"
#include "utils/text.h"

namespace boxes {

// Builds a command for a box, sends it as one datagram and turns the reply back into plain bytes.
// SendUdpCmd encodes first, so an address missing from the table ends the call before a socket is
// opened. SendUdpCmdRaw opens a socket for this one exchange; nothing is resent and no state is
// kept between calls.
std::optional<std::string> EncodeUdpCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                                        const std::optional<nlohmann::json>& params) {
  const auto entry = boxes.Find(address);
  if (!entry) return std::nullopt;
  // Params that are absent or not an object, such as an array, count as an empty object: assigning
  // by string key to an array would throw.
  nlohmann::json object = params && params->is_object() ? *params : nlohmann::json::object();
  object["cmd"] = command;
  object["token"] = entry->token;
  object["passwd"] = utils::AsciiUpper(utils::Md5sum(entry->password + entry->token));
  // Text that is not valid UTF-8 is written with U+FFFD in its place; the default handler would
  // throw.
  return utils::Base64Encode(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

platform::Result<std::string> SendUdpCmdRaw(const std::string& address, const std::string& datagram,
                                            std::chrono::milliseconds timeout, uint16_t port) {
  auto socket = UdpSocket::Open("");
  if (!socket) return socket.Failure();
  // Taken before the send, so time spent sending shortens the wait for the answer.
  const auto deadline = Clock::now() + timeout;
  if (platform::Error error = socket->SendTo(address, port, datagram)) return error;
  platform::Result<Datagram> received = socket->ReceiveFrom(kDatagramCapacity, deadline);
  if (!received) return received.Failure();
  // An answer from anyone but the box is ignored, and no second one is awaited.
  if (received->senderIp != address) return std::string();
  return std::move(received->bytes);
}

platform::Result<std::string> SendUdpCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                                         const std::optional<nlohmann::json>& params, std::chrono::milliseconds timeout,
                                         uint16_t port) {
  const auto datagram = EncodeUdpCmd(boxes, address, command, params);
  if (!datagram) return platform::Error::Bare(platform::ErrorKind::kUnsupported, "device token not exist");
  const platform::Result<std::string> answer = SendUdpCmdRaw(address, *datagram, timeout, port);
  if (!answer) return answer;
  std::string decoded;
  (void)utils::Base64Decode(*answer, decoded);  // on malformed text, what was decoded before it
  return decoded;
}

}  // namespace boxes
