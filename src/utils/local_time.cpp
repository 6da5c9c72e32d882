// Calendar conversions without the shared static buffer of std::localtime.
#include "utils/local_time.h"

namespace utils {

std::tm LocalTime(std::time_t when) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &when);
#else
  localtime_r(&when, &out);
#endif
  return out;
}

std::tm UtcTime(std::time_t when) {
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &when);
#else
  gmtime_r(&when, &out);
#endif
  return out;
}

}  // namespace utils
