// libFuzzer target: packets from the front-end, decoded from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "named_pipe/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Result<named_pipe::PipePacket> packet = named_pipe::DecodePacket(text);
  if (!packet) {
    FUZZ_REQUIRE(packet.Failure().Is(platform::ErrorKind::kMalformed));
    return 0;
  }
  (void)named_pipe::DescribePacket(*packet);
  // A decoded packet encodes into a frame whose size prefix is its length, and decodes again to
  // the same fields.
  const std::string frame = named_pipe::EncodeFrame(*packet);
  FUZZ_REQUIRE(frame.size() >= 4 && named_pipe::FrameSize(reinterpret_cast<const uint8_t*>(frame.data())) == frame.size() - 4);
  const platform::Result<named_pipe::PipePacket> again = named_pipe::DecodePacket(std::string_view(frame).substr(4));
  FUZZ_REQUIRE(again);
  FUZZ_REQUIRE(again->sender == packet->sender && again->cmd == packet->cmd && again->id == packet->id &&
               again->data == packet->data);
  return 0;
}
