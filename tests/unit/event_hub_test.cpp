// The event hub's bounds: a limit of listeners, and a listener that takes nothing dropped alone
// once its queue passes its bound, while the others get every event in order.
#include "events/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using events::Event;
using events::EventHub;

std::vector<std::string> Topics(const std::vector<Event>& taken) {
  std::vector<std::string> topics;
  for (const auto& event : taken) topics.push_back(event.topic);
  return topics;
}

TEST(EventHub, ListenersAreLimitedAndAPlaceFreesWhenOneLeaves) {
  EventHub hub({/*listeners=*/3, /*queuedBytes=*/1024});
  std::vector<std::unique_ptr<EventHub::Listener>> listeners;
  for (int i = 0; i < 3; ++i) listeners.push_back(hub.Listen());
  for (const auto& listener : listeners) ASSERT_NE(listener, nullptr);
  EXPECT_EQ(hub.Listen(), nullptr);
  listeners.pop_back();
  EXPECT_EQ(hub.ListenerCount(), 2u);
  EXPECT_NE(hub.Listen(), nullptr);
}

TEST(EventHub, AListenerThatTakesNothingIsDroppedAloneAndTheOthersGetEveryEvent) {
  // Each event counts its topic and payload: 2 + 8 = 10 bytes, so 10 fit in 100.
  EventHub hub({/*listeners=*/16, /*queuedBytes=*/100});
  auto reader = hub.Listen();
  auto stalled = hub.Listen();
  std::atomic<int> stalledWakes{0};
  stalled->OnReady([&] { ++stalledWakes; });
  std::vector<std::string> read;
  for (int i = 0; i < 25; ++i) {
    hub.Publish({"t" + std::to_string(i % 10), R"({"n":0})" + std::string(1, ' ')});
    if (i == 9) {
      EXPECT_FALSE(stalled->Dropped()) << "ten events fill its queue exactly";
    }
    for (const auto& topic : Topics(reader->Take())) read.push_back(topic);
  }
  EXPECT_EQ(read.size(), 25u);
  EXPECT_EQ(read.front(), "t0");
  EXPECT_EQ(read.back(), "t4");
  EXPECT_FALSE(reader->Dropped());
  EXPECT_TRUE(stalled->Dropped());
  EXPECT_TRUE(stalled->Take().empty()) << "a dropped listener's queue is let go";
  // Woken once for the first event, once when dropped; never again.
  EXPECT_EQ(stalledWakes.load(), 2);
}

TEST(EventHub, WakeComesForTheFirstEventOfAnEmptyQueueAndAtOnceForEventsAlreadyThere) {
  EventHub hub;
  auto listener = hub.Listen();
  hub.Publish({"before", "{}"});
  int wakes = 0;
  listener->OnReady([&] { ++wakes; });
  EXPECT_EQ(wakes, 1) << "an event queued before OnReady wakes at once";
  hub.Publish({"second", "{}"});
  EXPECT_EQ(wakes, 1) << "the queue was not empty";
  EXPECT_EQ(Topics(listener->Take()), (std::vector<std::string>{"before", "second"}));
  hub.Publish({"third", "{}"});
  EXPECT_EQ(wakes, 2);
  listener.reset();
  hub.Publish({"after", "{}"});  // nothing is left to wake
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(hub.ListenerCount(), 0u);
}

}  // namespace
