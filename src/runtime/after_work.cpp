// The tidy-up after work.
#include "runtime/after_work.h"

#include <utility>

#include "platform/heap.h"

namespace runtime {

AfterWork::AfterWork(std::shared_ptr<Timers> timers, std::chrono::milliseconds quiet, std::chrono::milliseconds busyLimit,
                     std::function<void()> tidyUp)
    : timers_(std::move(timers)),
      quiet_(quiet),
      checksPerBusyLimit_(static_cast<int>(busyLimit / quiet > 1 ? busyLimit / quiet : 1)),
      tidyUp_(std::move(tidyUp)) {}

void AfterWork::NoteWork() {
  work_.fetch_add(1, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) || waiting_.exchange(true)) return;
  busyChecks_ = 0;
  Schedule();
}

void AfterWork::Schedule() {
  workAtSchedule_ = work_.load();
  timers_->After(quiet_, [this] { Check(); });
}

void AfterWork::Check() {
  const bool quiet = work_.load() == workAtSchedule_;
  if (!quiet && ++busyChecks_ < checksPerBusyLimit_) {
    Schedule();
    return;
  }
  tidyUp_();
  if (!quiet) {
    busyChecks_ = 0;
    Schedule();
    return;
  }
  const uint64_t seen = workAtSchedule_;
  waiting_.store(false);
  // Work noted between the check and the line above found a check still waiting; it gets one.
  if (work_.load() != seen && !waiting_.exchange(true)) {
    busyChecks_ = 0;
    Schedule();
  }
}

namespace {

std::atomic<bool> heapReturnOn{false};

AfterWork& HeapAfterWork() {
  // Never destroyed: a timer may still fire while the process ends.
  static auto* afterWork =
      new AfterWork(SystemTimers(), std::chrono::seconds(2), std::chrono::seconds(60), [] { platform::ReturnFreeHeap(); });
  return *afterWork;
}

}  // namespace

void ReturnHeapAfterWork() { heapReturnOn.store(true); }

void NoteWorkDone() {
  if (heapReturnOn.load(std::memory_order_relaxed)) HeapAfterWork().NoteWork();
}

}  // namespace runtime
