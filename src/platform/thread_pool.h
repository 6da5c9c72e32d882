// The one pool type for work that must block (box exchanges, driver calls, name lookups): a
// bounded set of named threads that start as work arrives and end when idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace platform {

struct PoolLimits {
  size_t maxThreads = 1;
  // Work posted while this much waits for a thread is refused.
  size_t maxQueued = std::numeric_limits<size_t>::max();
  // A thread without work for this long ends, so that a quiet process holds none and its stacks
  // go back to the system.
  std::chrono::milliseconds idleEnd{std::chrono::seconds(5)};
};

// Threads start as work arrives, up to maxThreads; work beyond what they can take waits in a queue,
// in the order posted, up to maxQueued. Every thread carries the pool's name (at most 15 bytes show
// on Linux). The pool's state outlives it in the threads that are still ending, so a pool may go
// while one of them returns from its last job.
class ThreadPool {
 public:
  ThreadPool(std::string name, PoolLimits limits);
  // Stops, waiting for the work under way however long it takes: a job may refer to whatever owns
  // the pool. Call Stop first for a bounded wait.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs work on a pool thread, then done once that thread counts as free again: whatever done
  // sets off (the answer, then the client's next request) then finds the thread free instead of
  // starting another. False, with neither called, when the queue is full, no thread can be had, or
  // the pool is stopping. What work or done throws is dropped there.
  bool Post(std::function<void()> work, std::function<void()> done = {});

  // Refuses new work, drops the work not started yet (destroying it outside the pool's lock), and
  // waits up to limit for the threads to end. True when they all ended in time; a thread still in
  // its job then ends by itself once the job returns.
  bool Stop(std::chrono::milliseconds limit);

  size_t ThreadCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
