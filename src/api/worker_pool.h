// A bounded set of threads for requests that may block for long (boxes, the driver, the disk).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace api {

// Threads start as work arrives, up to maxThreads, and then stay for later work. Work beyond what
// the threads can take waits in a queue, in the order posted.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}
  // Drops work not started yet (destroying it) and waits for the work under way.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread, then done once that thread counts as free again: whatever done
  // sets off (the answer, then the client's next request) then finds the thread free instead of
  // starting another.
  void Post(std::function<void()> work, std::function<void()> done);

  size_t threadCount() const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void Work();

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace api
