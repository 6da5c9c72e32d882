// A bounded pool of named threads that runs posted work, owned and joined by whoever holds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime {

struct PoolLimits {
  size_t maxThreads = 1;
  // Work posted while this much waits for a thread is refused.
  size_t maxQueued = std::numeric_limits<size_t>::max();
};

// Threads start as work arrives, up to maxThreads, and then stay for later work. Work beyond what
// the threads can take waits in a queue, in the order posted, up to maxQueued.
class WorkerPool {
 public:
  // name is what every thread of the pool is called (at most 15 bytes show on Linux).
  WorkerPool(std::string name, PoolLimits limits);
  // Drops work not started yet (destroying it) and waits for the work under way.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread, then done once that thread counts as free again: whatever done
  // sets off (the answer, then the client's next request) then finds the thread free instead of
  // starting another. False, with neither called, when the queue is full or the pool is ending.
  bool Post(
      std::function<void()> work, std::function<void()> done = [] {});

  size_t threadCount() const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void Work();

  const std::string name_;
  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The one pool for the service's short background jobs: timer calls, the keeper's attempts and
// discovery passes. It lives as long as the process: the timers' thread may post to it until the end.
WorkerPool& ShortJobs();

}  // namespace runtime
