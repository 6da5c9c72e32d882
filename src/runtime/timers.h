// One-shot timers that run a function after a delay, and can be stopped before they fire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace runtime {

class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  // Runs fn once, delay from now, on a thread other than the caller's.
  virtual Id After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // True when the timer had not fired yet; its call is then dropped.
  virtual bool Stop(Id id) = 0;
};

// Timers on the steady clock, served by the timers io thread (runtime/executor.h).
std::shared_ptr<Timers> SystemTimers();

}  // namespace runtime
