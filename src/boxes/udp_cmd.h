// Commands to a discovered box over UDP port 9000: base64 of a JSON object that carries the box's
// token and a digest of its administrator password.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "boxes/discovered_boxes.h"
#include "platform/error.h"

namespace boxes {

constexpr uint16_t kBoxUdpPort = 9000;
constexpr size_t kDatagramCapacity = 1024;

// The command's base64 text, or nothing when the table has no entry for address. "cmd", "token"
// and "passwd" replace caller parameters of the same names.
std::optional<std::string> EncodeUdpCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                                        const std::optional<nlohmann::json>& params);

// Sends one datagram to address:port and gives the first answer's bytes (cut to 1024). An answer
// from another address gives no bytes and no error.
platform::Result<std::string> SendUdpCmdRaw(const std::string& address, const std::string& datagram,
                                            std::chrono::milliseconds timeout, uint16_t port = kBoxUdpPort);

// EncodeUdpCmd, SendUdpCmdRaw and the base64 decoding of the answer; kUnsupported ("device token not
// exist") when the table has no entry for address. An answer that is not base64 all through gives
// the bytes decoded before the first character that is not, and no error: that is how the Go
// service read the boxes' answers, and the caller decodes whatever JSON they hold.
platform::Result<std::string> SendUdpCmd(const DiscoveredBoxes& boxes, const std::string& address, const std::string& command,
                                         const std::optional<nlohmann::json>& params, std::chrono::milliseconds timeout,
                                         uint16_t port = kBoxUdpPort);

}  // namespace boxes
