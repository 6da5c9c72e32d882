// Win32: local time through the C runtime's localtime_s.
#include "platform/local_time.h"

namespace platform {

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  localtime_s(&out, &when);
  return out;
}

}  // namespace platform
