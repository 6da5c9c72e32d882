// Box UDP commands.
#include "boxes/udp_cmd.h"

#include "boxes/udp_socket.h"
#include "utils/base64.h"
#include "utils/md5.h"
#include "utils/text.h"

namespace boxes {

std::optional<std::string> encodeCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                                     const std::optional<nlohmann::json>& params) {
  const auto entry = boxes.Find(address);
  if (!entry) return std::nullopt;
  nlohmann::json object = params && params->is_object() ? *params : nlohmann::json::object();
  object["cmd"] = command;
  object["token"] = entry->token;
  object["passwd"] = utils::AsciiUpper(utils::Md5sum(entry->password + entry->token));
  return utils::Base64Encode(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

UdpAnswer SendUdpCmdRaw(const std::string& address, const std::string& datagram, std::chrono::milliseconds timeout,
                        uint16_t port) {
  auto socket = UdpSocket::Open("");
  if (!socket) return {"", socket.Failure()};
  const auto deadline = Clock::now() + timeout;
  if (platform::Error error = socket->SendTo(address, port, datagram)) return {"", error};
  ReceiveResult received = socket->ReceiveFrom(kDatagramCapacity, deadline);
  if (!received.datagram || received.datagram->bytes.empty()) return {"", received.error};
  // An answer from anyone but the box is ignored, and no second one is awaited.
  if (received.datagram->senderIp != address) return {"", {}};
  return {std::move(received.datagram->bytes), {}};
}

UdpAnswer SendUdpCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                     const std::optional<nlohmann::json>& params, std::chrono::milliseconds timeout, uint16_t port) {
  const auto datagram = encodeCmd(boxes, address, command, params);
  if (!datagram) return {"", platform::Error::Bare(platform::ErrorKind::kUnsupported, "device token not exist")};
  UdpAnswer answer = SendUdpCmdRaw(address, *datagram, timeout, port);
  if (answer.error) return answer;
  std::string decoded;
  if (!utils::Base64Decode(answer.bytes, decoded)) {
    return {decoded, platform::Error::Bare(platform::ErrorKind::kMalformed, "illegal base64 data in box answer")};
  }
  return {decoded, {}};
}

}  // namespace boxes
