// The clock test of a resume from sleep: how far the gap between CLOCK_BOOTTIME and CLOCK_MONOTONIC
// must grow between two readings.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/resume_notices.h"

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ResumeClocks, SleepIsSeenWhenTheGapGrowsByTwoSeconds) {
  constexpr nanoseconds kLongest = nanoseconds::max();
  struct Case {
    const char* what;
    platform::SleepClocks before;
    platform::SleepClocks after;
    bool slept;
  };
  const Case cases[] = {
      {"the same reading twice", {seconds(10), seconds(10)}, {seconds(10), seconds(10)}, false},
      {"both clocks ran on together", {seconds(10), seconds(10)}, {seconds(12), seconds(12)}, false},
      {"an earlier sleep's gap alone", {seconds(100), seconds(40)}, {seconds(102), seconds(42)}, false},
      {"a nanosecond short of two seconds", {seconds(10), seconds(10)}, {seconds(14) - nanoseconds(1), seconds(12)}, false},
      {"exactly two seconds", {seconds(10), seconds(10)}, {seconds(14), seconds(12)}, true},
      {"an hour's sleep on top of an earlier one", {seconds(100), seconds(40)}, {hours(1) + seconds(102), seconds(42)}, true},
      {"the gap shrank (readings swapped)", {seconds(14), seconds(12)}, {seconds(10), seconds(10)}, false},
      {"the widest growth there is", {nanoseconds(0), kLongest}, {kLongest, nanoseconds(0)}, true},
      {"the widest gap, unchanged", {kLongest, nanoseconds(0)}, {kLongest, nanoseconds(0)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SleptBetween(c.before, c.after), c.slept) << c.what;
  }
}

}  // namespace
