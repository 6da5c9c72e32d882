// The thread pool's bounds: never more threads than its limit, work beyond the queue refused,
// threads that end when idle, and a stop that drops what waits.
#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Holds every job that reaches it until Open.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitForWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ThreadPool, WorkBeyondTheThreadsAndTheQueueIsRefused) {
  struct Case {
    size_t maxThreads;
    size_t maxQueued;
  };
  const Case cases[] = {{1, 0}, {2, 3}, {4, 1}, {3, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxThreads << " threads, " << c.maxQueued << " queued");
    Gate gate;
    std::atomic<int> ran{0};
    {
      platform::ThreadPool pool("test pool", {c.maxThreads, c.maxQueued});
      const size_t accepted = c.maxThreads + c.maxQueued;
      for (size_t i = 0; i < accepted; ++i) {
        EXPECT_TRUE(pool.Post([&] {
          gate.Pass();
          ++ran;
        }));
        // Every thread holds a job before the queue starts to fill, so the count is exact.
        if (i < c.maxThreads) gate.WaitForWaiting(static_cast<int>(i) + 1);
      }
      EXPECT_FALSE(pool.Post([&] { ++ran; }));
      EXPECT_EQ(pool.ThreadCount(), c.maxThreads);
      gate.Open();
      // A job posted once the queue has room again is taken.
      std::atomic<bool> later{false};
      while (!pool.Post([&] { later = true; })) std::this_thread::yield();
      while (ran.load() < static_cast<int>(accepted) || !later) std::this_thread::yield();
      EXPECT_EQ(pool.ThreadCount(), c.maxThreads);
    }
    EXPECT_EQ(ran.load(), static_cast<int>(c.maxThreads + c.maxQueued));
  }
}

TEST(ThreadPool, IdleThreadsEndAndAStopDropsWhatWaits) {
  platform::ThreadPool pool("test pool", {2, 8, std::chrono::milliseconds(50)});
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
  while (ran.load() < 4) std::this_thread::yield();
  // Idle for longer than idleEnd: no thread is left, and new work starts one again.
  while (pool.ThreadCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pool.Post([&] { ++ran; }));
  while (ran.load() < 5) std::this_thread::yield();

  Gate gate;
  ASSERT_TRUE(pool.Post([&] { gate.Pass(); }));
  gate.WaitForWaiting(1);
  ASSERT_TRUE(pool.Post([&] { gate.Pass(); }));
  gate.WaitForWaiting(2);
  std::atomic<bool> dropped{true};
  ASSERT_TRUE(pool.Post([&] { dropped = false; }));        // waits behind the two held jobs
  EXPECT_FALSE(pool.Stop(std::chrono::milliseconds(50)));  // the held jobs are still running
  EXPECT_FALSE(pool.Post([&] { ++ran; }));                 // refused once stopping
  gate.Open();
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_TRUE(dropped);
}

}  // namespace
