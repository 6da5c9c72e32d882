// The framed control requests of PROTOCOL.md: a 12-byte request header, an 8-byte reply header.
// Pure: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vhci_emu {

constexpr size_t kRequestHeaderSize = 12;
constexpr size_t kReplyHeaderSize = 8;

struct RequestHeader {
  uint32_t code = 0;
  uint32_t inputLength = 0;
  uint32_t capacity = 0;
};

inline uint32_t GetLe32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline RequestHeader ReadRequestHeader(const uint8_t* p) { return {GetLe32(p), GetLe32(p + 4), GetLe32(p + 8)}; }

inline std::vector<uint8_t> RequestFrame(uint32_t code, const std::vector<uint8_t>& input, uint32_t capacity) {
  std::vector<uint8_t> out;
  AppendLe32(out, code);
  AppendLe32(out, static_cast<uint32_t>(input.size()));
  AppendLe32(out, capacity);
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

// An error reply carries no output, whatever output is given.
inline void AppendReply(std::vector<uint8_t>& out, uint32_t error, const uint8_t* output, size_t length) {
  if (error != 0) length = 0;
  AppendLe32(out, error);
  AppendLe32(out, static_cast<uint32_t>(length));
  if (length) out.insert(out.end(), output, output + length);
}

}  // namespace vhci_emu
