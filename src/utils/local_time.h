// Calendar fields of UTC times, computed without the C library's shared state or time zone.
#pragma once

#include <ctime>

namespace utils {

// The UTC calendar fields of when (seconds since 1970), tm_isdst 0. Local time depends on the
// system's time zone and is platform::LocalTime.
std::tm UtcTime(std::time_t when);

}  // namespace utils
