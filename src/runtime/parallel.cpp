// Side-by-side work on the box-list pool: the caller works through the items itself, helped by jobs
// of the pool, which take the next item of their invocation until none is left.
#include "runtime/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/thread_pool.h"

namespace runtime {
namespace {

// One invocation of ForEachConcurrently, shared with its helper jobs: a job still queued when the
// invocation is over finds nothing left and ends.
struct Batch {
  const std::function<void(size_t)>* work = nullptr;
  size_t count = 0;
  std::mutex mutex;
  size_t next = 0;  // the first item nobody has taken
  size_t done = 0;  // items whose call has returned
  std::exception_ptr failure;
  std::condition_variable finished;

  // Takes and runs items until none is left.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex);
    while (next < count) {
      const size_t item = next++;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*work)(item);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !failure) failure = thrown;
      if (++done == count) finished.notify_all();
    }
  }
};

platform::ThreadPool& SharedPool() {
  // Never destroyed: its jobs may still be queued when the process ends.
  static auto* pool = new platform::ThreadPool("box list", {kSharedPoolThreads});
  return *pool;
}

}  // namespace

void ForEachConcurrently(size_t count, const std::function<void(size_t)>& work, size_t maxThreads) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->work = &work;
  batch->count = count;
  // Helpers for the items beyond the caller's first, within the invocation's bound. Pool threads
  // take the jobs of concurrent invocations in the order posted, so no caller starves another;
  // and since the caller never only waits, it finishes even when every pool thread is busy
  // elsewhere (or it runs on one itself). A helper that cannot be posted leaves its share to the
  // caller.
  const size_t helpers = std::min(maxThreads > 1 ? maxThreads - 1 : 0, count - 1);
  for (size_t i = 0; i < helpers; ++i) {
    if (!SharedPool().Post([batch] { batch->Drain(); })) break;
  }
  batch->Drain();
  std::unique_lock<std::mutex> lock(batch->mutex);
  batch->finished.wait(lock, [&batch] { return batch->done == batch->count; });
  // Helpers still queued keep the batch alive but find no item: work is not touched again.
  if (batch->failure) std::rethrow_exception(batch->failure);
}

size_t SharedPoolThreadCount() { return SharedPool().ThreadCount(); }

bool StopSharedPool(std::chrono::milliseconds limit) { return SharedPool().Stop(limit); }

}  // namespace runtime
