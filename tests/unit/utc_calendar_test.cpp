// UTC calendar arithmetic both ways, across the epoch, leap days and century years.
#include <gtest/gtest.h>

#include "utils/utc_calendar.h"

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

TEST(DaysSince1970, CountsTheDaysToEveryDate) {
  struct Case {
    int year;
    unsigned month, day;
    long long days;
  };
  // The dates of the times above, and the days after the end of February in 2000 (a century leap
  // year) and 2100 (no leap year).
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},  {2000, 2, 29, 11016}, {2000, 3, 1, 11017},     {2009, 2, 13, 14288},
      {2100, 2, 28, 47540}, {2100, 3, 1, 47541}, {1900, 1, 1, -25567}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::DaysSince1970(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
}

TEST(DaysSince1970, LeadsBackToTheSecondsUtcTimeCameFrom) {
  const long long times[] = {0, -1, 951782400, 1234567890, 1709251199, 4107542399, -2208988800, 253402300799};
  for (const long long when : times) {
    const std::tm t = utils::UtcTime(static_cast<std::time_t>(when));
    const long long days =
        utils::DaysSince1970(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    EXPECT_EQ(days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, when);
  }
}

}  // namespace
