// The attacher's exit status from where its two directions ended, whichever ended first.
#include <gtest/gtest.h>

#include "attacher/relay.h"

namespace {

using attacher::Ending;
using platform::AttacherStatus;

// Stand-ins for the system's error numbers: the decision is given the two it tells apart.
constexpr int kTimedOut = 110;
constexpr int kOwnEnd = 32;  // what a call gets on an end the relay shut itself
constexpr int kReset = 104;

constexpr Ending kBoxClosed{true, 0};
constexpr Ending kBoxReset{true, kReset};
constexpr Ending kBoxTimedOut{true, kTimedOut};
constexpr Ending kBoxOwnEnd{true, kOwnEnd};
constexpr Ending kDriverClosed{false, 0};
constexpr Ending kDriverFailed{false, kReset};

TEST(AttacherStatus, ABoxErrorEitherDirectionSawIsTheReasonWhateverTheOrder) {
  const struct {
    const char* name;
    Ending first, later;
    AttacherStatus status;
  } cases[] = {
      {"the box closed", kBoxClosed, kBoxOwnEnd, AttacherStatus::kBoxClosed},
      {"the box closed, the other side ended by the relay", kBoxClosed, kDriverClosed, AttacherStatus::kBoxClosed},
      {"a reset, seen first", kBoxReset, kBoxClosed, AttacherStatus::kBoxFailed},
      {"a reset, seen by the later direction", kBoxClosed, kBoxReset, AttacherStatus::kBoxFailed},
      {"a time-out, seen first", kBoxTimedOut, kDriverClosed, AttacherStatus::kBoxTimedOut},
      {"a time-out, seen by the later direction", kBoxClosed, kBoxTimedOut, AttacherStatus::kBoxTimedOut},
      {"a reset, then the relay's own end", kBoxReset, kBoxOwnEnd, AttacherStatus::kBoxFailed},
      {"a driver-side error after the box closed", kBoxClosed, kDriverFailed, AttacherStatus::kBoxClosed},
      {"the driver closed", kDriverClosed, kBoxClosed, AttacherStatus::kDriverEnded},
      {"the driver failed", kDriverFailed, kBoxOwnEnd, AttacherStatus::kDriverEnded},
      {"the box reset after the driver closed", kDriverClosed, kBoxReset, AttacherStatus::kDriverEnded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attacher::StatusFor({c.first, c.later}, kTimedOut, kOwnEnd), c.status) << c.name;
  }
}

}  // namespace
