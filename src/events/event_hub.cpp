// The event hub's listeners and their bounded queues.
#include "events/event_hub.h"

#include <algorithm>

namespace events {

// Delivers each published event to the current listeners through a queue that hub and listener
// share. Publish appends and wakes, the listener collects with Take, and destroying it runs Leave.
// The hub's mutex guards the list of queues and each queue's mutex guards its contents and wake;
// the two are never held together.
struct EventHub::Queue {
  std::mutex mutex;
  std::deque<Event> events;
  size_t bytes = 0;
  bool dropped = false;
  std::function<void()> wake;  // emptied when the listener goes
  bool gone = false;
};

std::unique_ptr<EventHub::Listener> EventHub::Listen() {
  auto queue = std::make_shared<Queue>();
  std::lock_guard<std::mutex> lock(mutex_);
  if (queues_.size() >= limits_.listeners) return nullptr;
  queues_.push_back(queue);
  return std::unique_ptr<Listener>(new Listener(*this, std::move(queue)));
}

void EventHub::Publish(const Event& event) {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy lets wakes run without the hub's lock and keeps a queue alive if its listener
    // leaves meanwhile.
    queues = queues_;
  }
  const size_t size = event.topic.size() + event.payload.size();
  for (const auto& queue : queues) {
    // The wake runs under the queue's lock, so that a listener going away waits for it.
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->dropped || queue->gone) continue;
    const bool wasEmpty = queue->events.empty();
    // With the default 65536, a 600-byte event on top of 65000 queued bytes drops the listener; a
    // total of exactly 65536 still fits.
    if (queue->bytes + size > limits_.queuedBytes) {
      queue->dropped = true;
      queue->events.clear();
      queue->bytes = 0;
      if (queue->wake) queue->wake();
      continue;
    }
    queue->events.push_back(event);
    queue->bytes += size;
    // Later events do not wake again until Take has emptied the queue.
    if (wasEmpty && queue->wake) queue->wake();
  }
}

size_t EventHub::ListenerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queues_.size();
}

void EventHub::Leave(const std::shared_ptr<Queue>& queue) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->wake = nullptr;
    // A publisher may still hold this queue in its copied list; the flag makes it pass on.
    queue->gone = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

EventHub::Listener::~Listener() { hub_.Leave(queue_); }

void EventHub::Listener::OnReady(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->wake = std::move(wake);
  // Events queued before the callback was set would otherwise never cause a wake, as the queue is
  // no longer empty.
  if (queue_->wake && (queue_->dropped || !queue_->events.empty())) queue_->wake();
}

std::vector<Event> EventHub::Listener::Take() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  std::vector<Event> taken(std::make_move_iterator(queue_->events.begin()), std::make_move_iterator(queue_->events.end()));
  queue_->events.clear();
  queue_->bytes = 0;
  return taken;
}

bool EventHub::Listener::Dropped() const {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->dropped;
}

}  // namespace events
