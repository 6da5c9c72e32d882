// Fans events out to a bounded number of listeners, each with a bounded queue of its own, so that
// a listener that stops taking them costs a fixed amount of memory and slows no one else.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace events {

struct Event {
  std::string topic;
  std::string payload;  // compact JSON text of one object
};

struct HubLimits {
  size_t listeners = 16;
  // A listener whose queue would pass this many bytes of topics and payloads is dropped.
  size_t queuedBytes = 64 * 1024;  // some 1,500 events: far more than a burst of changes makes
};

class EventHub {
  struct Queue;

 public:
  // One listener's place in the hub; leaving the hub when destroyed.
  class Listener {
   public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // wake is called, on the publisher's thread, when the empty queue gets an event or the
    // listener is dropped (at once when either has happened already); it must return at once
    // (post, notify, never Take) and is never called after the listener is destroyed.
    void OnReady(std::function<void()> wake);
    // The events queued since the last call, oldest first.
    std::vector<Event> Take();
    // The queue passed its bound: nothing more is queued for this listener, which should go.
    bool Dropped() const;

   private:
    friend class EventHub;
    Listener(EventHub& hub, std::shared_ptr<Queue> queue) : hub_(hub), queue_(std::move(queue)) {}
    EventHub& hub_;
    std::shared_ptr<Queue> queue_;
  };

  explicit EventHub(HubLimits limits = {}) : limits_(limits) {}

  // A new listener, or null when the hub has its limit of listeners. Events are queued for it
  // from now on.
  std::unique_ptr<Listener> Listen();
  // Queues the event for every listener.
  void Publish(const Event& event);
  size_t ListenerCount() const;
  const HubLimits& Limits() const { return limits_; }

 private:
  void Leave(const std::shared_ptr<Queue>& queue);

  const HubLimits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace events
