// The worker threads of the local API.
#include "api/worker_pool.h"

namespace api {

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

void WorkerPool::Post(std::function<void()> work, std::function<void()> done) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return;
  jobs_.push_back({std::move(work), std::move(done)});
  // A new thread only when every thread is busy with work of its own.
  if (jobs_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { Work(); });
  lock.unlock();
  wake_.notify_one();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void WorkerPool::Work() {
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

}  // namespace api
