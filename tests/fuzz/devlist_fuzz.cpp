// libFuzzer target: reading a device-list reply from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "usbip/devlist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  usbip::MemoryReader reader(data, size);
  const platform::Result<std::vector<usbip::DeviceSummary>> devices = usbip::ReadDevList(reader);
  if (!devices) {
    // The input ran out (before or inside a record), or announced more devices than any box has.
    using platform::ErrorKind;
    const platform::Error failure = devices.Failure();
    FUZZ_REQUIRE(failure.Is(ErrorKind::kPeerClosed) || failure.Is(ErrorKind::kTruncated) || failure.Is(ErrorKind::kTooLarge));
    return 0;
  }
  // Each entry read must have come from the input: 892 bytes plus 4 per interface.
  size_t consumed = usbip::OpRepDevlist::kSize;
  for (const auto& device : *devices) {
    FUZZ_REQUIRE(device.interfaces.size() == device.header.bNumInterfaces);
    consumed += usbip::DeviceSummaryHeader::kSize + 4 * device.interfaces.size();
  }
  FUZZ_REQUIRE(consumed <= size);
  // Packing what was read gives back the input's bytes.
  std::vector<uint8_t> packed;
  for (const auto& device : *devices) {
    usbip::Pack(device.header, packed);
    for (const auto& interface : device.interfaces) usbip::Pack(interface, packed);
  }
  for (size_t i = 0; i < packed.size(); ++i) FUZZ_REQUIRE(packed[i] == data[usbip::OpRepDevlist::kSize + i]);
  return 0;
}
