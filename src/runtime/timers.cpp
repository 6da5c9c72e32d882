// Timers on the timers io thread: each due call goes to the short-job pool, so that a slow
// call never delays the others.
#include "runtime/timers.h"

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "runtime/executor.h"

namespace runtime {
namespace {

class BackgroundTimers : public Timers {
 public:
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(IoThread(kTimersThread), delay);
    Id id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = ++lastId_;
      pending_[id] = timer;
    }
    timer->async_wait([this, id, fn = std::move(fn)](const boost::system::error_code& error) mutable {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.erase(id) == 0) return;  // stopped
      }
      if (error) return;
      auto call = std::make_shared<std::function<void()>>(std::move(fn));
      // With the pool full the call runs here: late for the timers behind it, but never lost.
      if (!ShortJobs().Post([call] { (*call)(); })) (*call)();
    });
    return id;
  }

  bool Stop(Id id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    found->second->cancel();
    pending_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<Id, std::shared_ptr<boost::asio::steady_timer>> pending_;
  Id lastId_ = 0;
};

}  // namespace

std::shared_ptr<Timers> SystemTimers() {
  // Never destroyed: handlers on the background thread may refer to it until the process ends.
  static auto* timers = new std::shared_ptr<Timers>(std::make_shared<BackgroundTimers>());
  return *timers;
}

}  // namespace runtime
