// System-clock timers: one thread waits for the earliest deadline and hands each due call to the
// short-job pool, so that a slow call never delays the others.
#include "runtime/timers.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "runtime/worker_pool.h"

namespace runtime {
namespace {

class SystemClockTimers : public Timers {
 public:
  // The thread is never joined: these timers are never destroyed (see SystemTimers).
  SystemClockTimers() : thread_([this] { Serve(); }) {}

  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Id id = ++lastId_;
    due_.emplace(std::chrono::steady_clock::now() + delay, Entry{id, std::move(fn)});
    changed_.notify_one();
    return id;
  }

  bool Stop(Id id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second.id == id) {
        due_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    Id id;
    std::function<void()> fn;
  };

  [[noreturn]] void Serve() {
    platform::NameThisThread("timers");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      auto fn = std::make_shared<std::function<void()>>(std::move(first->second.fn));
      due_.erase(first);
      // With the pool full the call runs here: late for the timers behind it, but never lost.
      if (!ShortJobs().Post([fn] { (*fn)(); })) {
        lock.unlock();
        (*fn)();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> due_;
  Id lastId_ = 0;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Timers> SystemTimers() {
  // Never destroyed: its thread serves until the process ends.
  static auto* timers = new std::shared_ptr<Timers>(std::make_shared<SystemClockTimers>());
  return *timers;
}

}  // namespace runtime
