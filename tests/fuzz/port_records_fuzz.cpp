// libFuzzer target: the control device's port records, the kernel's port tables and the service's
// records file, each read from bytes as a driver, the kernel or a hand edit might leave them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attach/control_device_codec.h"
#include "attach/kernel_port_tables.h"
#include "fuzz_check.h"

namespace {

// The driver's reply: records of 92 bytes, read up to the ending record and never past the count.
void CheckPortRecords(const uint8_t* data, size_t size) {
  const size_t count = size / VHCI_RECORD_SIZE;
  const auto devices = attach::ParsePortRecords(data, count);
  FUZZ_REQUIRE(devices.size() <= count && devices.size() <= VHCI_MAX_PORTS);
  for (const auto& device : devices) {
    FUZZ_REQUIRE(device.port >= 0);
    FUZZ_REQUIRE(device.busid.size() <= VHCI_BUSID_SIZE && device.host.size() <= VHCI_HOST_SIZE);
  }
}

bool SameRecords(const std::vector<attach::PortRecord>& a, const std::vector<attach::PortRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].port != b[i].port || a[i].host != b[i].host || a[i].busid != b[i].busid || a[i].devid != b[i].devid ||
        a[i].speed != b[i].speed || a[i].vendor != b[i].vendor || a[i].product != b[i].product || a[i].since != b[i].since) {
      return false;
    }
  }
  return true;
}

// The tables are bounded in count; the records file reads back as it was written.
void CheckKernelTexts(std::string_view text) {
  FUZZ_REQUIRE(attach::ParsePortTables(text).size() <= attach::kMaxKernelPorts);
  const auto records = attach::DecodeRecords(text);
  FUZZ_REQUIRE(records.size() <= attach::kMaxKernelPorts);
  FUZZ_REQUIRE(SameRecords(attach::DecodeRecords(attach::EncodeRecords(records)), records));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckPortRecords(data, size);
  CheckKernelTexts(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
