// UTC calendar arithmetic on the proleptic Gregorian calendar (Howard Hinnant's days-from-civil
// algorithms).
#include "utils/utc_calendar.h"

namespace utils {
namespace {

// Converts between UTC times and calendar dates in integer arithmetic, with no state. Both
// directions count years from March and group them into eras of 400 years, which all have the same
// number of days. UtcTime splits off the time of day, then finds era, year, month and day in that
// order; DaysSince1970 goes the other way and does not check its month or day.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPer400Years = 146097;
// Days from 0000-03-01 to 1970-01-01: counting years from March puts the leap day at a year's end.
constexpr int64_t kEpochFromMarchZero = 719468;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::tm UtcTime(std::time_t when) {
  const int64_t seconds = static_cast<int64_t>(when);
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a step back: -1 becomes day -1 with
  // 86399 seconds, 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::tm out{};
  out.tm_hour = static_cast<int>(rest / 3600);
  out.tm_min = static_cast<int>(rest % 3600 / 60);
  out.tm_sec = static_cast<int>(rest % 60);
  // The remainder is -6 to 6; adding 11 keeps it positive and maps day 0 to 4, Thursday.
  out.tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday

  const int64_t shifted = days + kEpochFromMarchZero;
  // Rounds down for negative days too: -1 falls in era -1, as its day 146096.
  const int64_t era = (shifted >= 0 ? shifted : shifted - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const int64_t dayOfEra = shifted - era * kDaysPer400Years;
  // Takes out the leap days before dividing: day 1460, the leap day ending year 3, becomes 1459
  // and gives 3, not 4.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from March 1
  // From March, each five months have 153 days: day 31 gives 157 / 153 = 1, April, and day of
  // month 1 below.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;  // 1..12
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  out.tm_mday = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  out.tm_mon = static_cast<int>(month - 1);
  out.tm_year = static_cast<int>(year - 1900);
  static constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out.tm_yday = kDaysBeforeMonth[month - 1] + out.tm_mday - 1 + (month > 2 && IsLeap(year) ? 1 : 0);
  return out;
}

int64_t DaysSince1970(int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year that began the March before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // from March 1
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * kDaysPer400Years + static_cast<int64_t>(dayOfEra) - kEpochFromMarchZero;
}

}  // namespace utils
