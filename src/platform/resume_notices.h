// The operating system's notice that the PC resumed from sleep, and the clock test behind it on Linux.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/error.h"

namespace platform {

// Calls onResume on the calling thread once for each resume of the system from sleep or
// hibernation. Returns only when the watch cannot be set up or ends, with what failed (no failure
// when it ended normally). An exception from onResume ends the watch, as the failure of "onResume". One watch per
// process at a time.
// Windows: a hidden top-level window, open to the system's WM_POWERBROADCAST broadcasts and
// registered with RegisterSuspendResumeNotification; the watch ends normally when the thread gets
// WM_QUIT. The system is answered before onResume runs, so a slow onResume holds up no broadcast.
// Under Wine the window needs a display driver (the null one will do).
// Linux: the clocks are read every 2 s, so a resume is seen up to 2 s after it; the watch never ends
// normally.
Error RunResumeWatch(const std::function<void()>& onResume);

// Simultaneous readings of the clock that stands still while the system sleeps (CLOCK_MONOTONIC) and
// of the one that does not (CLOCK_BOOTTIME); neither is ever negative.
struct SleepClocks {
  std::chrono::nanoseconds boottime{0};
  std::chrono::nanoseconds monotonic{0};
};

// Sleeps shorter than this go unseen; the few microseconds between the two clocks' readings stay far
// below it.
inline constexpr std::chrono::seconds kResumeGapGrowth{2};

// Whether the system slept between two successive readings: the gap between the clocks grew by
// kResumeGapGrowth or more.
bool SleptBetween(const SleepClocks& before, const SleepClocks& after);

}  // namespace platform
