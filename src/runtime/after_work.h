// A tidy-up run once the process has been quiet for a while after work, or now and then during a
// long stretch of it: the heap's free memory goes back to the system after a burst, and a process
// with nothing to do is never woken for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/timers.h"

namespace runtime {

class AfterWork {
 public:
  // quiet: how long no work must be noted before the tidy-up runs. busyLimit: the longest a run of
  // work goes without one.
  AfterWork(std::shared_ptr<Timers> timers, std::chrono::milliseconds quiet, std::chrono::milliseconds busyLimit,
            std::function<void()> tidyUp);

  // Cheap enough for the end of every request: a counter, and a timer only when none is waiting.
  void NoteWork();

 private:
  void Schedule();
  void Check();

  const std::shared_ptr<Timers> timers_;
  const std::chrono::milliseconds quiet_;
  const int checksPerBusyLimit_;
  const std::function<void()> tidyUp_;
  std::atomic<uint64_t> work_{0};
  std::atomic<bool> waiting_{false};
  // Owned by the waiting check, of which there is at most one.
  uint64_t workAtSchedule_ = 0;
  int busyChecks_ = 0;
};

// The process-wide one: the heap's free memory back to the system 2 s after the last work, or
// every 60 s of continuous work. Nothing happens until the program turns it on with
// ReturnHeapAfterWork, so that a tool or a test that notes work keeps its heap as it is.
void ReturnHeapAfterWork();
void NoteWorkDone();

}  // namespace runtime
