// Driver records and control requests.
#include "native/vhci.h"

#include <algorithm>
#include <cstring>

#include "native/codes.h"
#include "native/diagnostics.h"
#include "utils/utf8.h"
#include "utils/byte_order.h"

namespace native {
namespace {

void PutText(uint8_t* field, size_t width, const char* text) {
  if (!text) return;
  std::memcpy(field, text, std::min(std::strlen(text), width - 1));  // keeps the terminating zero
}

std::string GetText(const uint8_t* field, size_t width) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, width));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<size_t>(end - field) : width);
}

// The serial as UTF-16, at most 126 units. The service's texts are UTF-8.
void PutSerial(uint8_t* field, const char* serial) {
  if (!serial) return;
  const std::string_view text(serial);
  size_t units = 0;
  for (size_t i = 0; i < text.size() && units < 126;) {
    uint32_t rune = 0;
    size_t length = utils::DecodeUtf8(text, i, rune);
    if (length == 0) {
      rune = 0xFFFD;
      length = 1;
    }
    if (rune > 0xFFFF) {
      if (units + 2 > 126) break;
      const uint32_t v = rune - 0x10000;
      const uint16_t pair[2] = {static_cast<uint16_t>(0xD800 + (v >> 10)), static_cast<uint16_t>(0xDC00 + (v & 0x3FF))};
      for (uint16_t unit : pair) {
        field[2 * units] = static_cast<uint8_t>(unit);
        field[2 * units + 1] = static_cast<uint8_t>(unit >> 8);
        ++units;
      }
    } else {
      field[2 * units] = static_cast<uint8_t>(rune);
      field[2 * units + 1] = static_cast<uint8_t>(rune >> 8);
      ++units;
    }
    i += length;
  }
}

}  // namespace

PluginInfo::PluginInfo(uint16_t configLength)
    // The driver writes back 376 bytes, so a record with a configuration descriptor under 9 bytes
    // still gets room for them.
    : bytes_(std::max<size_t>(kPluginInfoFixedSize + configLength, kPluginInfoNominalSize), 0) {
  utils::PutLe32(bytes_.data() + 80, static_cast<uint32_t>(kPluginInfoFixedSize + configLength));
}

void PluginInfo::Fill(uint32_t devid, const char* serial, const char* busid, const char* host) {
  utils::PutLe32(bytes_.data() + 84, devid);
  PutSerial(bytes_.data() + 90, serial);
  PutText(bytes_.data(), 32, busid);
  PutText(bytes_.data() + 32, 46, host);
}

std::vector<ImportedDevice> ParseImportedDevices(const uint8_t* data, size_t count) {
  std::vector<ImportedDevice> devices;
  for (size_t i = 0; i < count && i < 127; ++i) {
    const uint8_t* r = data + i * kImportedDeviceSize;
    const auto port = static_cast<int8_t>(r[0]);
    if (port < 0) break;
    devices.push_back({port, utils::GetLe32(r + 4), static_cast<uint16_t>(r[8] | r[9] << 8),
                       static_cast<uint16_t>(r[10] | r[11] << 8), r[12], GetText(r + 13, 32), GetText(r + 45, 46)});
  }
  return devices;
}

int usbip_vhci_attach_device(const platform::DriverHandle& handle, PluginInfo& info) {
  auto& bytes = info.Bytes();
  const uint32_t size = utils::GetLe32(bytes.data() + 80);
  uint32_t returned = 0;
  const uint32_t error = platform::DeviceControl(handle, IOCTL_USBIP_VHCI_PLUGIN_HARDWARE, bytes.data(), size,
                                                 bytes.data(), kPluginInfoNominalSize, &returned);
  if (error == 0) return 0;
  if (error == 38) return ERR_PORTFULL;  // ERROR_HANDLE_EOF: the driver's "no free port"
  LogInfo(Format("usbip_vhci_attach_device: DeviceIoControl failed: err: 0x%lx\n", static_cast<unsigned long>(error)));
  return ERR_GENERAL;
}

int vhci_unplug_port(const platform::DriverHandle& handle, int port) {
  uint8_t record[4] = {static_cast<uint8_t>(port & 0xFF), 0, 0, 0};
  uint32_t returned = 0;
  const uint32_t error =
      platform::DeviceControl(handle, IOCTL_USBIP_VHCI_UNPLUG_HARDWARE, record, sizeof record, nullptr, 0, &returned);
  if (error == 0) return 0;
  LogInfo(Format("unplug error: 0x%lx\n", static_cast<unsigned long>(error)));
  if (error == 2) return ERR_NOTEXIST;
  if (error == 87) return ERR_INVARG;
  return ERR_GENERAL;
}

int vhci_get_imported_devices(const platform::DriverHandle& handle, std::vector<ImportedDevice>& devices) {
  uint8_t status[kPortStatusSize] = {};
  uint32_t returned = 0;
  uint32_t error =
      platform::DeviceControl(handle, IOCTL_USBIP_VHCI_GET_PORTS_STATUS, nullptr, 0, status, sizeof status, &returned);
  if (error != 0 || returned != kPortStatusSize) {
    LogInfo(Format("failed to get the number of used ports: %s\n", err_code_text(ERR_GENERAL).c_str()));
    return ERR_GENERAL;
  }
  const size_t count = static_cast<size_t>(status[0]) + 1;
  std::vector<uint8_t> records(count * kImportedDeviceSize, 0);
  error = platform::DeviceControl(handle, IOCTL_USBIP_VHCI_GET_IMPORTED_DEVICES, nullptr, 0, records.data(),
                                  static_cast<uint32_t>(records.size()), &returned);
  if (error != 0) {
    LogInfo(Format("failed to get imported devices: 0x%lx\n", static_cast<unsigned long>(error)));
    return ERR_GENERAL;
  }
  devices = ParseImportedDevices(records.data(), count);
  return 0;
}

}  // namespace native
