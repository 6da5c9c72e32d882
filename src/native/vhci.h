// The control requests of the virtual host controller and the records exchanged with it, byte for
// byte (little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vhci_driver.h"

namespace native {

constexpr uint32_t IOCTL_USBIP_VHCI_PLUGIN_HARDWARE = 0x2A4000;
constexpr uint32_t IOCTL_USBIP_VHCI_UNPLUG_HARDWARE = 0x2A4004;
constexpr uint32_t IOCTL_USBIP_VHCI_GET_PORTS_STATUS = 0x2A400C;
constexpr uint32_t IOCTL_USBIP_VHCI_GET_IMPORTED_DEVICES = 0x2A4010;

constexpr size_t kPluginInfoNominalSize = 376;
constexpr size_t kPluginInfoFixedSize = 367;  // everything but the configuration descriptor
constexpr size_t kImportedDeviceSize = 92;
constexpr size_t kPortStatusSize = 128;

// The plug-in record: 367 + L bytes, L being the configuration descriptor's total length.
class PluginInfo {
 public:
  explicit PluginInfo(uint16_t configLength);
  uint8_t* DeviceDescriptor() { return bytes_.data() + 346; }
  uint8_t* ConfigDescriptor() { return bytes_.data() + 364; }
  void Fill(uint32_t devid, const char* serial, const char* busid, const char* host);
  int8_t Port() const { return static_cast<int8_t>(bytes_[88]); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct ImportedDevice {
  int8_t port;
  uint32_t status;
  uint16_t vendor;
  uint16_t product;
  uint8_t speed;
  std::string busid;
  std::string host;
};

// Reads the records of an imported-devices reply up to the ending record (port negative), never
// past count records nor past 127.
std::vector<ImportedDevice> ParseImportedDevices(const uint8_t* data, size_t count);

// 0, ERR_PORTFULL (driver error 38, no log line) or ERR_GENERAL.
int usbip_vhci_attach_device(const platform::DriverHandle& handle, PluginInfo& info);
// 0, ERR_NOTEXIST (error 2), ERR_INVARG (error 87) or ERR_GENERAL.
int vhci_unplug_port(const platform::DriverHandle& handle, int port);
// 0 with the records, or ERR_GENERAL.
int vhci_get_imported_devices(const platform::DriverHandle& handle, std::vector<ImportedDevice>& devices);

}  // namespace native
