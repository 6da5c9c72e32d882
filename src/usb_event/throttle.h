// A 2-second throttle for USB notices: the first notice of a burst passes at once, the rest
// collapse into one call an interval after the last of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/timers.h"

namespace usb_event {

class Throttle {
 public:
  Throttle(std::function<void()> fn, std::chrono::milliseconds interval, std::shared_ptr<runtime::Timers> timers);

  // One notice. A trailing call that has not fired yet is dropped in favour of a new one, or of
  // this notice passing at once when the hold has run out.
  void operator()();

 private:
  const std::function<void()> fn_;
  const std::chrono::milliseconds interval_;
  const std::shared_ptr<runtime::Timers> timers_;
  std::mutex mutex_;
  bool hold_ = false;
  std::optional<runtime::Timers::Id> pending_;
};

}  // namespace usb_event
