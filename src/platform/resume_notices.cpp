// The clock test of a resume from sleep, built on every platform so that tests anywhere can feed it.
#include "platform/resume_notices.h"

#include <cstdint>

namespace platform {

bool SleptBetween(const SleepClocks& before, const SleepClocks& after) {
  // Neither reading is negative, so neither gap overflows.
  const std::chrono::nanoseconds gapBefore = before.boottime - before.monotonic;
  const std::chrono::nanoseconds gapAfter = after.boottime - after.monotonic;
  if (gapAfter <= gapBefore) return false;
  // Unsigned, the growth between two gaps of opposite signs cannot overflow either.
  const std::uint64_t growth = static_cast<std::uint64_t>(gapAfter.count()) - static_cast<std::uint64_t>(gapBefore.count());
  return growth >= static_cast<std::uint64_t>(std::chrono::nanoseconds(kResumeGapGrowth).count());
}

}  // namespace platform
