// The throttle's hold flag and trailing timer.
#include "usb_event/throttle.h"

namespace usb_event {

Throttle::Throttle(std::function<void()> fn, std::chrono::milliseconds interval, std::shared_ptr<runtime::Timers> timers)
    : fn_(std::move(fn)), interval_(interval), timers_(std::move(timers)) {}

void Throttle::operator()() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) {
      timers_->Stop(*pending_);
      pending_.reset();
    }
    if (hold_) {
      pending_ = timers_->After(interval_, [this] {
        fn_();
        std::lock_guard<std::mutex> relock(mutex_);
        hold_ = false;
      });
      return;
    }
    hold_ = true;
    // Only clears the hold; it is neither kept nor ever stopped.
    timers_->After(interval_, [this] {
      std::lock_guard<std::mutex> relock(mutex_);
      hold_ = false;
    });
  }
  fn_();
}

}  // namespace usb_event
