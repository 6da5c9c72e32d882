// Calendar arithmetic of UTC times on the proleptic Gregorian calendar, both ways, without the C
// library's shared state, its time zone or the non-portable timegm.
#pragma once

#include <cstdint>
#include <ctime>

namespace utils {

// The UTC calendar fields of when (seconds since 1970), tm_isdst 0. Local time depends on the
// system's time zone and is platform::LocalTime.
std::tm UtcTime(std::time_t when);

// Days from 1970-01-01 to the date year-month-day (month 1 to 12), negative before it: the way back
// from calendar fields to a time.
int64_t DaysSince1970(int64_t year, unsigned month, unsigned day);

}  // namespace utils
