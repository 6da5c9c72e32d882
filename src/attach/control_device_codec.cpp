// The control device's records: the plug-in record the service fills, and the port records the
// driver answers with.
#include "attach/control_device_codec.h"

#include <algorithm>
#include <cstring>

#include "utils/byte_order.h"
#include "utils/utf8.h"

namespace attach {
namespace {

void PutText(uint8_t* field, size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));  // keeps the terminating zero
}

std::string GetText(const uint8_t* field, size_t width) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, width));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<size_t>(end - field) : width);
}

// Where a longer serial is cut, in UTF-16 units.
constexpr size_t kSerialUnits = 126;
static_assert(2 * kSerialUnits <= VHCI_SERIAL_SIZE, "the serial stays inside its field");

// The serial as UTF-16, at most kSerialUnits units. The service's texts are UTF-8.
void PutSerial(uint8_t* field, std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size() && units < kSerialUnits;) {
    uint32_t rune = 0;
    size_t length = utils::DecodeUtf8(text, i, rune);
    if (length == 0) {
      rune = 0xFFFD;
      length = 1;
    }
    if (rune > 0xFFFF) {
      if (units + 2 > kSerialUnits) break;
      const uint32_t v = rune - 0x10000;
      const uint16_t pair[2] = {static_cast<uint16_t>(0xD800 + (v >> 10)), static_cast<uint16_t>(0xDC00 + (v & 0x3FF))};
      for (uint16_t unit : pair) utils::PutLe16(field + 2 * units++, unit);
    } else {
      utils::PutLe16(field + 2 * units++, static_cast<uint16_t>(rune));
    }
    i += length;
  }
}

}  // namespace

PluginRecord::PluginRecord(uint16_t configLength)
    // The driver writes back 376 bytes, so a record with a configuration descriptor under 9 bytes
    // still gets room for them.
    : bytes_(std::max<size_t>(VHCI_PLUGIN_FIXED_SIZE + configLength, VHCI_PLUGIN_REPLY_SIZE), 0) {
  utils::PutLe32(bytes_.data() + VHCI_PLUGIN_SIZE, static_cast<uint32_t>(VHCI_PLUGIN_FIXED_SIZE + configLength));
}

void PluginRecord::Fill(uint32_t devid, std::string_view serial, const std::string& busid, const std::string& host) {
  utils::PutLe32(bytes_.data() + VHCI_PLUGIN_DEVID, devid);
  PutSerial(bytes_.data() + VHCI_PLUGIN_SERIAL, serial);
  PutText(bytes_.data() + VHCI_PLUGIN_BUSID, VHCI_BUSID_SIZE, busid);
  PutText(bytes_.data() + VHCI_PLUGIN_HOST, VHCI_HOST_SIZE, host);
}

std::vector<ImportedDevice> ParsePortRecords(const uint8_t* data, size_t count) {
  std::vector<ImportedDevice> devices;
  for (size_t i = 0; i < count && i < VHCI_MAX_PORTS; ++i) {
    const uint8_t* r = data + i * VHCI_RECORD_SIZE;
    const auto port = static_cast<int8_t>(r[VHCI_RECORD_PORT]);
    if (port < 0) break;
    devices.push_back({port, static_cast<int>(utils::GetLe32(r + VHCI_RECORD_STATUS)), utils::GetLe16(r + VHCI_RECORD_VENDOR),
                       utils::GetLe16(r + VHCI_RECORD_PRODUCT), r[VHCI_RECORD_SPEED],
                       GetText(r + VHCI_RECORD_BUSID, VHCI_BUSID_SIZE), GetText(r + VHCI_RECORD_HOST, VHCI_HOST_SIZE)});
  }
  return devices;
}

}  // namespace attach
