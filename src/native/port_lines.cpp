// Formatting of the attached-port text.
#include "native/port_lines.h"

#include <cstdio>
#include <cstring>

#include "native/diagnostics.h"

namespace native {

// Turns the driver's port records into listing text, one line per listed device, appended to the
// caller's buffer while it fits. Speed codes from 6 up read like code 0.
std::string speed_text(uint32_t code) {
  static const char* const kNames[] = {"Unknown Speed",       "Low Speed(1.5Mbps)", "Full Speed(12Mbps)",
                                       "High Speed(480Mbps)", "Wireless",           "Super Speed(5000Mbps)"};
  return code < 6 ? kNames[code] : kNames[0];
}

std::string format_port_line(const ImportedDevice& d, const std::string& product) {
  char line[2048];
  std::snprintf(line, sizeof line, "port=%02d#status=%u#speed=%s#usbid=%04x:%04x#product=%s#busid=%s#host=%s&", d.port, d.status,
                speed_text(d.speed).c_str(), d.vendor, d.product, product.c_str(), d.busid.c_str(), d.host.c_str());
  return line;
}

int AppendPortLines(const std::vector<ImportedDevice>& devices, int port, char* buffer, int size) {
  bool found = false;
  for (const auto& device : devices) {
    if (port >= 0) {
      if (device.port != port) continue;
      // Set before the status check, so asking for a port with status 4 or 5 adds no line but
      // still returns LIST_OK.
      found = true;
    }
    if (device.status == 4 || device.status == 5) continue;
    const std::string line = format_port_line(device, "unknown vendor:unknown product");
    const size_t used = std::strlen(buffer);
    // Leaves room for the terminating zero: with 10 characters used of 20, a 9-character line fits
    // and a 10-character one does not.
    if (used + line.size() < static_cast<size_t>(size)) {
      std::memcpy(buffer + used, line.c_str(), line.size() + 1);
    } else {
      LogError("buffer overflow\n\n");
    }
  }
  return port >= 0 && !found ? LIST_NO_RECORDS : LIST_OK;
}

}  // namespace native
