// The pool of threads that every side-by-side invocation shares, and its fair hand-out of items.
#include "runtime/parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

namespace runtime {
namespace {

// An idle pool thread ends after this long, so a quiet service holds none.
constexpr auto kIdleLinger = std::chrono::seconds(5);

// One invocation of ForEachConcurrently. Every member but work is guarded by the pool's mutex.
struct Batch {
  const std::function<void(size_t)>* work = nullptr;
  size_t count = 0;
  size_t maxHelpers = 0;
  size_t next = 0;     // the first item nobody has taken
  size_t done = 0;     // items whose call has returned
  size_t helpers = 0;  // pool threads on one of its items now
  std::exception_ptr failure;
  std::condition_variable finished;

  bool HelperMayTake() const { return next < count && helpers < maxHelpers; }
  size_t OpenHelperSlots() const { return HelperMayTake() ? std::min(maxHelpers - helpers, count - next) : 0; }
};

class SharedPool {
 public:
  // Never destroyed: detached pool threads may still be waiting when the process ends. Nothing
  // joins them; kSharedPoolThreads bounds them and an idle one ends by itself.
  static SharedPool& Instance() {
    static SharedPool* pool = new SharedPool();
    return *pool;
  }

  void Run(Batch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    batches_.push_back(&batch);
    // The caller takes its first item before counting what helpers may take, so that a single
    // item starts no thread.
    const size_t first = batch.next++;
    Grow();
    wake_.notify_all();
    RunItem(batch, first, lock);
    while (batch.next < batch.count) {
      const size_t item = batch.next++;
      RunItem(batch, item, lock);
    }
    batch.finished.wait(lock, [&batch] { return batch.done == batch.count; });
    batches_.erase(std::find(batches_.begin(), batches_.end(), &batch));
  }

  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Runs one item without the lock and records its end; the lock is held again on return.
  void RunItem(Batch& batch, size_t item, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*batch.work)(item);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !batch.failure) batch.failure = failure;
    // Notified under the lock: once the caller sees the last item done it may destroy the batch.
    if (++batch.done == batch.count) batch.finished.notify_all();
  }

  // Starts as many threads as there are items helpers may take now beyond the idle threads, within
  // the pool's bound. A thread that cannot be started leaves the work to the callers and the rest.
  void Grow() {
    size_t open = 0;
    for (const Batch* batch : batches_) open += batch->OpenHelperSlots();
    size_t wanted = open > idle_ ? std::min(open - idle_, kSharedPoolThreads - threads_) : 0;
    for (; wanted > 0; --wanted) {
      try {
        std::thread([this] { Serve(); }).detach();
        ++threads_;
        ++idle_;  // counted as idle until it takes its first item
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  // The next batch, after the one served last, that a helper may take an item of.
  Batch* NextBatch() {
    for (size_t n = 0; n < batches_.size(); ++n) {
      Batch* batch = batches_[(cursor_ + n) % batches_.size()];
      if (batch->HelperMayTake()) {
        cursor_ = (cursor_ + n + 1) % batches_.size();
        return batch;
      }
    }
    return nullptr;
  }

  // A pool thread: one item at a time, from the invocations in turn, until idle for kIdleLinger.
  void Serve() {
    platform::NameThisThread("box list");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Batch* batch = nullptr;
      const bool woken = wake_.wait_for(lock, kIdleLinger, [&] { return (batch = NextBatch()) != nullptr; });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
      ++batch->helpers;
      const size_t item = batch->next++;
      RunItem(*batch, item, lock);
      --batch->helpers;
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Batch*> batches_;  // the invocations running now, in order of arrival
  size_t cursor_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void ForEachConcurrently(size_t count, const std::function<void(size_t)>& work, size_t maxThreads) {
  if (count == 0) return;
  Batch batch;
  batch.work = &work;
  batch.count = count;
  batch.maxHelpers = maxThreads > 1 ? maxThreads - 1 : 0;
  SharedPool::Instance().Run(batch);
  if (batch.failure) std::rethrow_exception(batch.failure);
}

size_t SharedPoolThreadCount() { return SharedPool::Instance().ThreadCount(); }

}  // namespace runtime
