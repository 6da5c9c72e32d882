// libFuzzer target: kernel device-event messages from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usb_event/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto notice = usb_event::ParseUevent(message);
  // Only a message that names the USB subsystem can be a notice.
  if (notice && message.find("SUBSYSTEM=usb") == std::string_view::npos) __builtin_trap();
  return 0;
}
