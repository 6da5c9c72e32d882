// POSIX: local time through localtime_r.
#include "platform/local_time.h"

namespace platform {

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  localtime_r(&when, &out);
  return out;
}

}  // namespace platform
