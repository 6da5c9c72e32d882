// Kernel uevent messages.
#include "usb_event/uevent.h"

#include <map>
#include <string>

namespace usb_event {

std::optional<UsbNotice> ParseUevent(std::string_view message) {
  const size_t headerEnd = message.find('\0');
  const std::string_view header = message.substr(0, headerEnd);
  // udev's re-broadcasts start with "libudev" and a binary header; only the kernel's own count.
  if (header.find('@') == std::string_view::npos || headerEnd == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  // Safe from wrapping, since a header without a terminator was turned away above. With nothing
  // after the header the loop is skipped and the empty map fails the SUBSYSTEM test.
  size_t at = headerEnd + 1;
  while (at < message.size()) {
    size_t end = message.find('\0', at);
    // The last field may lack its NUL; it then runs to the end of the message, and the next start
    // lies past it, ending the loop.
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(at, end - at);
    const size_t equals = line.find('=');
    // Splits at the first '=', so "A=b=c" stores "b=c" under "A"; a repeated key keeps its last
    // value.
    if (equals != std::string_view::npos) values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    at = end + 1;
  }
  auto value = [&values](std::string_view key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  if (value("SUBSYSTEM") != "usb" || value("DEVTYPE") != "usb_device") return std::nullopt;
  const std::string action = value("ACTION");
  // Header and field must agree: "add@/x" with ACTION=remove, or with no ACTION, gives nothing.
  if (action != header.substr(0, header.find('@'))) return std::nullopt;
  if (action == "add") return UsbNotice::kArrival;
  if (action == "remove") return UsbNotice::kRemoval;
  return std::nullopt;
}

}  // namespace usb_event
