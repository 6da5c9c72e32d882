// libFuzzer target: reading a device-list reply from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usbip/devlist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  usbip::MemoryReader reader(data, size);
  const usbip::DevListResult result = usbip::ReadDevList(reader);
  // Each entry read must have come from the input: 892 bytes plus 4 per interface.
  size_t consumed = result.devices.empty() ? 0 : usbip::USBIPOpRepDevlist::kSize;
  for (const auto& device : result.devices) {
    if (device.DeviceInterface.size() != device.Header.BNumInterfaces) __builtin_trap();
    consumed += usbip::USBIPDeviceSummaryHeader::kSize + 4 * device.DeviceInterface.size();
  }
  if (consumed > size) __builtin_trap();
  // Packing what was read gives back the input's bytes.
  std::vector<uint8_t> packed;
  for (const auto& device : result.devices) {
    usbip::Pack(device.Header, packed);
    for (const auto& interface : device.DeviceInterface) usbip::Pack(interface, packed);
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    if (packed[i] != data[usbip::USBIPOpRepDevlist::kSize + i]) __builtin_trap();
  }
  return 0;
}
