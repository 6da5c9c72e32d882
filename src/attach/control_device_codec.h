// The control device's records, laid out as attach/control_device_records.h defines them: the
// plug-in record the service fills, and the port records the driver answers with. Pure: bytes in,
// records out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attach/control_device_records.h"
#include "attach/imported_device.h"

namespace attach {

// The plug-in record: 367 + L bytes, L being the configuration descriptor's total length.
class PluginRecord {
 public:
  explicit PluginRecord(uint16_t configLength);
  uint8_t* DeviceDescriptor() { return bytes_.data() + VHCI_PLUGIN_DEVICE_DESCRIPTOR; }
  uint8_t* ConfigDescriptor() { return bytes_.data() + VHCI_PLUGIN_CONFIG_DESCRIPTOR; }
  void Fill(uint32_t devid, std::string_view serial, const std::string& busid, const std::string& host);
  int8_t Port() const { return static_cast<int8_t>(bytes_[VHCI_PLUGIN_PORT]); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads the records of a port-records reply up to the ending record (port negative), never past
// count records nor past VHCI_MAX_PORTS.
std::vector<ImportedDevice> ParsePortRecords(const uint8_t* data, size_t count);

}  // namespace attach
