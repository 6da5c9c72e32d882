// The front-end channel's packet and frame: a 4-byte big-endian size, then the packet as compact
// JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace named_pipe {

// The largest body a reader accepts.
constexpr uint32_t kMaxFrameSize = 1048576;

struct PipePacket {
  std::string sender;
  std::string receiver;
  std::string cmd;
  nlohmann::json params;  // null when absent
  nlohmann::json data;
  std::string id;
  std::optional<nlohmann::json> ret;  // the member is left out when there is no value
};

// The members in order: sender, receiver, cmd, params, data, id, and ret when it has a value.
std::string EncodePacket(const PipePacket& packet);
// The size prefix and the packet text, ready for one write.
std::string EncodeFrame(const PipePacket& packet);
// Reads a packet from JSON text; members not in the packet are ignored, and JSON null gives an
// empty packet. A failure is kMalformed, its message worded as the front-end's Go decoder words it.
platform::Result<PipePacket> DecodePacket(std::string_view text);
// One line naming the seven fields in order, for the console.
std::string DescribePacket(const PipePacket& packet);
// The size announced by a frame's first four bytes.
uint32_t FrameSize(const uint8_t* prefix);

// The event packet the service sends: backend to front, cmd "event", no params, empty id, no ret.
PipePacket EventPacket(const std::string& topic, nlohmann::json payload);

}  // namespace named_pipe
