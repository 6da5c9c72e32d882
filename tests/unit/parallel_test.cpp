// Side-by-side work: every item runs once, and a failure reaches the caller.
#include "runtime/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(ForEachConcurrently, RunsEveryItemOnceAndRethrowsAFailureAfterAllAreDone) {
  for (size_t count : {0u, 1u, 5u, 100u}) {
    std::vector<std::atomic<int>> runs(count);
    runtime::ForEachConcurrently(
        count, [&](size_t i) { ++runs[i]; }, 4);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
  std::vector<std::atomic<int>> runs(20);
  EXPECT_THROW(runtime::ForEachConcurrently(20,
                                            [&](size_t i) {
                                              // Counted before the throw, so item 3 shows one run
                                              // as well. The check after the call expects all 20,
                                              // which means that a failure does not cancel the
                                              // items still waiting.
                                              ++runs[i];
                                              if (i == 3) throw std::runtime_error("box 3");
                                            }),
               std::runtime_error);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

namespace {

// Items that hold their thread until the gate opens, counting how many run at once.
class Gate {
 public:
  // An item is counted on entry and stays counted until the gate opens, so running_ can only grow
  // before that. Once open, the gate never closes and later items go straight through.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    maxRunning_ = std::max(maxRunning_, ++running_);
    // Items and WaitForRunning wait on the same condition variable with different conditions, so
    // notify_one could wake an item and leave the test thread asleep.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
  }
  // Whether n items came to run at once; the limit only keeps a broken pool from hanging the test.
  bool WaitForRunning(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout this returns the condition's value at that moment, so a late success still
    // counts.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  size_t MaxRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxRunning_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;
  size_t maxRunning_ = 0;
  bool open_ = false;
};

}  // namespace

TEST(ForEachConcurrently, ConcurrentCallersShareOneBoundedPool) {
  constexpr size_t kCallers = 8, kItems = 40;
  Gate gate;
  std::vector<std::atomic<int>> runs(kCallers * kItems);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      runtime::ForEachConcurrently(kItems, [&](size_t i) {
        gate.Pass();
        // Each caller has its own 40 slots: item 5 of caller 2 counts in slot 85. A item run twice
        // or lost therefore shows up by itself.
        ++runs[c * kItems + i];
      });
    });
  }
  // Every pool thread and every caller busy at once, and never more.
  EXPECT_TRUE(gate.WaitForRunning(runtime::kSharedPoolThreads + kCallers));
  EXPECT_LE(runtime::SharedPoolThreadCount(), runtime::kSharedPoolThreads);
  // Must come before the joins, because the callers cannot return while their items wait at the
  // gate.
  gate.Open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(gate.MaxRunning(), runtime::kSharedPoolThreads + kCallers);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ForEachConcurrently, OneInvocationRunsAtMostMaxThreadsItemsAtOnce) {
  for (size_t maxThreads : {1u, 2u, 5u}) {
    Gate gate;
    // The call blocks until its items are through the gate, so it needs a thread of its own while
    // the test watches and opens. Thirty items are more than any limit tried, so the limit alone
    // decides how many run.
    std::thread caller([&] {
      runtime::ForEachConcurrently(
          30, [&](size_t) { gate.Pass(); }, maxThreads);
    });
    EXPECT_TRUE(gate.WaitForRunning(maxThreads)) << maxThreads;
    gate.Open();
    caller.join();
    EXPECT_EQ(gate.MaxRunning(), maxThreads);
  }
}

TEST(ForEachConcurrently, ACallerFinishesWhileEveryPoolThreadIsHeldElsewhere) {
  Gate gate;
  // One item for each pool thread and one for the holder itself, which works on its own items too.
  std::thread holder([&] {
    runtime::ForEachConcurrently(
        runtime::kSharedPoolThreads + 1, [&](size_t) { gate.Pass(); }, runtime::kSharedPoolThreads + 1);
  });
  ASSERT_TRUE(gate.WaitForRunning(runtime::kSharedPoolThreads + 1));
  // The caller does its own items, nested invocations included, with no pool thread free.
  std::vector<std::atomic<int>> runs(10 * 3);
  EXPECT_THROW(runtime::ForEachConcurrently(10,
                                            [&](size_t i) {
                                              // Outer item i owns slots 3i to 3i + 2. Item 7
                                              // throws only after its nested call is done, so
                                              // slots 21 to 23 are filled as well.
                                              runtime::ForEachConcurrently(3, [&](size_t j) { ++runs[i * 3 + j]; });
                                              if (i == 7) throw std::runtime_error("box 7");
                                            }),
               std::runtime_error);
  gate.Open();
  holder.join();
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ForEachConcurrently, ASingleItemRunsOnTheCallerAndStartsNoThread) {
  // Compared with the count before, not with zero, since earlier tests in this process may have
  // started pool threads.
  const size_t before = runtime::SharedPoolThreadCount();
  // A default id belongs to no running thread, so an item that never ran would fail the
  // comparison.
  std::thread::id ran;
  runtime::ForEachConcurrently(1, [&](size_t) { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_LE(runtime::SharedPoolThreadCount(), before);
}
