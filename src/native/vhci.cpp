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

// Builds and reads the byte records exchanged with the virtual host controller and maps its error
// numbers to native codes. For an attach, a PluginInfo is sized from the configuration length and
// filled in, then sent by usbip_vhci_attach_device, whose reply overwrites the record's start;
// only after that does Port() hold the driver's answer. Listing takes two requests: the port count
// sizes the buffer for the records, which ParseImportedDevices then decodes.
void PutText(uint8_t* field, size_t width, const char* text) {
  if (!text) return;
  std::memcpy(field, text, std::min(std::strlen(text), width - 1));  // keeps the terminating zero
}

// A field with no zero byte in it yields its full width, so the read never runs into the next
// field.
std::string GetText(const uint8_t* field, size_t width) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, width));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<size_t>(end - field) : width);
}

// Where a longer serial is cut, in UTF-16 units.
constexpr size_t kSerialUnits = 126;
static_assert(2 * kSerialUnits <= VHCI_SERIAL_SIZE, "the serial stays inside its field");

// The serial as UTF-16, at most kSerialUnits units. The service's texts are UTF-8.
void PutSerial(uint8_t* field, const char* serial) {
  if (!serial) return;
  const std::string_view text(serial);
  size_t units = 0;
  for (size_t i = 0; i < text.size() && units < kSerialUnits;) {
    uint32_t rune = 0;
    size_t length = utils::DecodeUtf8(text, i, rune);
    if (length == 0) {
      // An undecodable byte becomes U+FFFD and counts as one byte, so the loop moves on and
      // decoding resumes at the next byte.
      rune = 0xFFFD;
      length = 1;
    }
    if (rune > 0xFFFF) {
      // A surrogate pair is never split: with 125 units written, a character needing two ends the
      // text there.
      if (units + 2 > kSerialUnits) break;
      const uint32_t v = rune - 0x10000;
      // U+1F600, for example, gives v = 0xF600 and the pair 0xD83D, 0xDE00.
      const uint16_t pair[2] = {static_cast<uint16_t>(0xD800 + (v >> 10)), static_cast<uint16_t>(0xDC00 + (v & 0x3FF))};
      for (uint16_t unit : pair) utils::PutLe16(field + 2 * units++, unit);
    } else {
      utils::PutLe16(field + 2 * units++, static_cast<uint16_t>(rune));
    }
    i += length;
  }
}

}  // namespace

PluginInfo::PluginInfo(uint16_t configLength)
    // The driver writes back 376 bytes, so a record with a configuration descriptor under 9 bytes
    // still gets room for them.
    : bytes_(std::max<size_t>(VHCI_PLUGIN_FIXED_SIZE + configLength, VHCI_PLUGIN_REPLY_SIZE), 0) {
  // The size field holds the record's own length, not the buffer's: a 0-byte configuration gives
  // 367 here in a 376-byte buffer.
  utils::PutLe32(bytes_.data() + VHCI_PLUGIN_SIZE, static_cast<uint32_t>(VHCI_PLUGIN_FIXED_SIZE + configLength));
}

// Nothing behind a written text is cleared; its terminating zero comes from the zero-filled
// record, so a second call with a shorter text would leave the old tail. A null text leaves its
// field untouched.
void PluginInfo::Fill(uint32_t devid, const char* serial, const char* busid, const char* host) {
  utils::PutLe32(bytes_.data() + VHCI_PLUGIN_DEVID, devid);
  PutSerial(bytes_.data() + VHCI_PLUGIN_SERIAL, serial);
  PutText(bytes_.data() + VHCI_PLUGIN_BUSID, VHCI_BUSID_SIZE, busid);
  PutText(bytes_.data() + VHCI_PLUGIN_HOST, VHCI_HOST_SIZE, host);
}

std::vector<ImportedDevice> ParseImportedDevices(const uint8_t* data, size_t count) {
  std::vector<ImportedDevice> devices;
  for (size_t i = 0; i < count && i < VHCI_MAX_PORTS; ++i) {
    const uint8_t* r = data + i * VHCI_RECORD_SIZE;
    // The port is a signed byte, so 0xFF reads as -1 and ends the list.
    const auto port = static_cast<int8_t>(r[VHCI_RECORD_PORT]);
    if (port < 0) break;
    devices.push_back({port, utils::GetLe32(r + VHCI_RECORD_STATUS), utils::GetLe16(r + VHCI_RECORD_VENDOR),
                       utils::GetLe16(r + VHCI_RECORD_PRODUCT), r[VHCI_RECORD_SPEED],
                       GetText(r + VHCI_RECORD_BUSID, VHCI_BUSID_SIZE), GetText(r + VHCI_RECORD_HOST, VHCI_HOST_SIZE)});
  }
  return devices;
}

int usbip_vhci_attach_device(const platform::DriverHandle& handle, PluginInfo& info) {
  auto& bytes = info.Bytes();
  // The input length comes from the size field because the buffer may be longer than the record.
  // The same buffer takes the reply, for which the constructor reserved room.
  const uint32_t size = utils::GetLe32(bytes.data() + VHCI_PLUGIN_SIZE);
  uint32_t returned = 0;
  const uint32_t error =
      platform::DeviceControl(handle, VHCI_CODE_PLUGIN, bytes.data(), size, bytes.data(), VHCI_PLUGIN_REPLY_SIZE, &returned);
  if (error == VHCI_OK) return 0;
  if (error == VHCI_ERROR_NO_FREE_PORT) return ERR_PORTFULL;
  LogInfo(Format("usbip_vhci_attach_device: DeviceIoControl failed: err: 0x%lx\n", static_cast<unsigned long>(error)));
  return ERR_GENERAL;
}

int vhci_unplug_port(const platform::DriverHandle& handle, int port) {
  // Port -1 becomes 0xFF, the signed byte that stands for every port.
  uint8_t record[VHCI_UNPLUG_SIZE] = {static_cast<uint8_t>(port & 0xFF), 0, 0, 0};
  uint32_t returned = 0;
  const uint32_t error = platform::DeviceControl(handle, VHCI_CODE_UNPLUG, record, sizeof record, nullptr, 0, &returned);
  if (error == VHCI_OK) return 0;
  LogInfo(Format("unplug error: 0x%lx\n", static_cast<unsigned long>(error)));
  if (error == VHCI_ERROR_NO_DEVICE) return ERR_NOTEXIST;
  if (error == VHCI_ERROR_BAD_ARGUMENT) return ERR_INVARG;
  return ERR_GENERAL;
}

int vhci_get_imported_devices(const platform::DriverHandle& handle, std::vector<ImportedDevice>& devices) {
  uint8_t status[VHCI_PORT_COUNT_SIZE] = {};
  uint32_t returned = 0;
  uint32_t error = platform::DeviceControl(handle, VHCI_CODE_PORT_COUNT, nullptr, 0, status, sizeof status, &returned);
  if (error != VHCI_OK || returned != VHCI_PORT_COUNT_SIZE) {
    LogInfo(Format("failed to get the number of used ports: %s\n", err_code_text(ERR_GENERAL).c_str()));
    return ERR_GENERAL;
  }
  // One record more than the count in byte 0 leaves room for the ending record: a count of 8 asks
  // for 9 records, 828 bytes.
  const size_t count = static_cast<size_t>(status[0]) + 1;
  std::vector<uint8_t> records(count * VHCI_RECORD_SIZE, 0);
  error = platform::DeviceControl(handle, VHCI_CODE_PORT_RECORDS, nullptr, 0, records.data(),
                                  static_cast<uint32_t>(records.size()), &returned);
  if (error != VHCI_OK) {
    LogInfo(Format("failed to get imported devices: 0x%lx\n", static_cast<unsigned long>(error)));
    return ERR_GENERAL;
  }
  // Assigned only once both requests have succeeded, so a failure leaves the caller's list as it
  // was.
  devices = ParseImportedDevices(records.data(), count);
  return 0;
}

}  // namespace native
