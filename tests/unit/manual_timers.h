// Timers on a clock that only the test moves, for code that waits on runtime::Timers.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "runtime/timers.h"

namespace testing_support {

// Timers that fire only when the test moves the clock, on the test's thread.
class ManualTimers : public runtime::Timers {
 public:
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    due_.emplace(++lastId_, Entry{now_ + delay, std::move(fn)});
    return lastId_;
  }
  bool Stop(Id id) override { return due_.erase(id) > 0; }

  void Advance(std::chrono::milliseconds by) {
    const auto end = now_ + by;
    for (;;) {
      auto next = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second.at <= end && (next == due_.end() || it->second.at < next->second.at)) next = it;
      }
      if (next == due_.end()) break;
      now_ = next->second.at;
      auto fn = std::move(next->second.fn);
      due_.erase(next);
      fn();
    }
    now_ = end;
  }
  std::chrono::milliseconds Now() const { return now_; }
  size_t Pending() const { return due_.size(); }

 private:
  struct Entry {
    std::chrono::milliseconds at;
    std::function<void()> fn;
  };
  std::map<Id, Entry> due_;
  Id lastId_ = 0;
  std::chrono::milliseconds now_{0};
};

}  // namespace testing_support
