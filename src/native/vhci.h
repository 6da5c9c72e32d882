// The client of the virtual host controller: its control requests and the records exchanged with it,
// laid out as native/vhci_records.h defines them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/vhci_records.h"
#include "platform/vhci_driver.h"

namespace native {

// The plug-in record: 367 + L bytes, L being the configuration descriptor's total length.
class PluginInfo {
 public:
  explicit PluginInfo(uint16_t configLength);
  uint8_t* DeviceDescriptor() { return bytes_.data() + VHCI_PLUGIN_DEVICE_DESCRIPTOR; }
  uint8_t* ConfigDescriptor() { return bytes_.data() + VHCI_PLUGIN_CONFIG_DESCRIPTOR; }
  void Fill(uint32_t devid, const char* serial, const char* busid, const char* host);
  int8_t Port() const { return static_cast<int8_t>(bytes_[VHCI_PLUGIN_PORT]); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct ImportedDevice {
  int port;
  uint32_t status;
  uint16_t vendor;
  uint16_t product;
  uint8_t speed;
  std::string busid;
  std::string host;
};

// Reads the records of an imported-devices reply up to the ending record (port negative), never
// past count records nor past VHCI_MAX_PORTS.
std::vector<ImportedDevice> ParseImportedDevices(const uint8_t* data, size_t count);

// 0, ERR_PORTFULL (driver error 38, no log line) or ERR_GENERAL.
int usbip_vhci_attach_device(const platform::DriverHandle& handle, PluginInfo& info);
// 0, ERR_NOTEXIST (error 2), ERR_INVARG (error 87) or ERR_GENERAL.
int vhci_unplug_port(const platform::DriverHandle& handle, int port);
// 0 with the records, or ERR_GENERAL.
int vhci_get_imported_devices(const platform::DriverHandle& handle, std::vector<ImportedDevice>& devices);

}  // namespace native
