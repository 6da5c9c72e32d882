// The worker pools: the local API's and the short jobs'.
#include "runtime/worker_pool.h"

#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace runtime {

namespace {
PoolLimits AtLeastOneThread(PoolLimits limits) {
  if (limits.maxThreads == 0) limits.maxThreads = 1;
  return limits;
}
}  // namespace

WorkerPool::WorkerPool(std::string name, PoolLimits limits) : name_(std::move(name)), limits_(AtLeastOneThread(limits)) {}

WorkerPool::~WorkerPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may close connections
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::Post(std::function<void()> work, std::function<void()> done) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // Threads that are free or may still start; jobs beyond them wait.
  const size_t takers = idle_ + (limits_.maxThreads - threads_.size());
  if (jobs_.size() >= takers && jobs_.size() - takers >= limits_.maxQueued) return false;
  jobs_.push_back({std::move(work), std::move(done)});
  // A new thread only when every thread is busy with work of its own.
  if (jobs_.size() > idle_ && threads_.size() < limits_.maxThreads) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one of the others, or is refused when none exists.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void WorkerPool::Work() {
  platform::NameThisThread(name_.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.work();
    job.work = nullptr;
    lock.lock();
    ++idle_;
    lock.unlock();
    job.done();
    job.done = nullptr;
    lock.lock();
    --idle_;
  }
}

WorkerPool& ShortJobs() {
  // Eight threads: enough for a few boxes that do not answer to leave the rest moving. The queue
  // holds one job per wanted device and timer with room to spare; beyond it, work is refused and
  // its owner tries later.
  static WorkerPool* pool = new WorkerPool("short job", {8, 256});
  return *pool;
}

}  // namespace runtime
