// Linux: a resume from sleep seen as growth of the gap between CLOCK_BOOTTIME and CLOCK_MONOTONIC.
#include "platform/resume_notices.h"

#include <time.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "platform/error.h"

namespace platform {
namespace {

constexpr std::chrono::seconds kPollPeriod{2};

std::chrono::nanoseconds SinceZero(const timespec& reading) {
  return std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
}

Error ReadClocks(SleepClocks& clocks) {
  timespec boottime{};
  timespec monotonic{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boottime) != 0) return Error::System("clock_gettime", "CLOCK_BOOTTIME", errno);
  if (::clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0) return Error::System("clock_gettime", "CLOCK_MONOTONIC", errno);
  clocks = {SinceZero(boottime), SinceZero(monotonic)};
  return Error();
}

}  // namespace

Error RunResumeWatch(const std::function<void()>& onResume) {
  SleepClocks last;
  if (const Error failed = ReadClocks(last)) return failed;
  for (;;) {
    // The pause runs on CLOCK_MONOTONIC: a sleep in the middle of it adds no more than its remainder.
    std::this_thread::sleep_for(kPollPeriod);
    SleepClocks now;
    if (const Error failed = ReadClocks(now)) return failed;
    const bool slept = SleptBetween(last, now);
    last = now;
    if (!slept) continue;
    try {
      onResume();
    } catch (const std::exception& e) {
      return Error::Reason("onResume", "", e.what());
    } catch (...) {
      return Error::Reason("onResume", "", "unknown exception");
    }
  }
}

}  // namespace platform
