// libFuzzer target: packets from the front-end, decoded from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "named_pipe/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  named_pipe::PipePacket packet;
  if (!named_pipe::DecodePacket(text, packet).empty()) return 0;
  (void)named_pipe::DescribePacket(packet);
  // A decoded packet encodes into a frame whose size prefix is its length, and decodes again to
  // the same fields.
  const std::string frame = named_pipe::EncodeFrame(packet);
  if (frame.size() < 4 || named_pipe::FrameSize(reinterpret_cast<const uint8_t*>(frame.data())) != frame.size() - 4) {
    __builtin_trap();
  }
  named_pipe::PipePacket again;
  if (!named_pipe::DecodePacket(std::string_view(frame).substr(4), again).empty()) __builtin_trap();
  if (again.sender != packet.sender || again.cmd != packet.cmd || again.id != packet.id || again.data != packet.data) {
    __builtin_trap();
  }
  return 0;
}
