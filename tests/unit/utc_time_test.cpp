// UTC calendar fields by arithmetic, across the epoch, leap days and century years.
#include <gtest/gtest.h>

#include "utils/local_time.h"

namespace {

TEST(UtcTime, GivesTheCalendarFieldsOfEveryDate) {
  struct Case {
    long long when;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},  // a leap day in a century leap year
      {1234567890, 2009, 2, 13, 23, 31, 30, 5, 43},
      {1709251199, 2024, 2, 29, 23, 59, 59, 4, 59},
      {4107542399, 2100, 2, 28, 23, 59, 59, 0, 58},  // 2100 is no leap year
      {-2208988800, 1900, 1, 1, 0, 0, 0, 1, 0},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},
  };
  for (const auto& c : cases) {
    const std::tm t = utils::UtcTime(static_cast<std::time_t>(c.when));
    EXPECT_EQ(t.tm_year + 1900, c.year) << c.when;
    EXPECT_EQ(t.tm_mon + 1, c.month) << c.when;
    EXPECT_EQ(t.tm_mday, c.day) << c.when;
    EXPECT_EQ(t.tm_hour, c.hour) << c.when;
    EXPECT_EQ(t.tm_min, c.minute) << c.when;
    EXPECT_EQ(t.tm_sec, c.second) << c.when;
    EXPECT_EQ(t.tm_wday, c.weekday) << c.when;
    EXPECT_EQ(t.tm_yday, c.yearDay) << c.when;
    EXPECT_EQ(t.tm_isdst, 0) << c.when;
  }
}

}  // namespace
