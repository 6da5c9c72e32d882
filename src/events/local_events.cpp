// The process's event hub.
#include "events/local_events.h"

#include "json/json_text.h"

namespace events {

EventHub& LocalEvents() {
  // Never destroyed: publishers on detached threads may still run while the process exits.
  static EventHub* hub = new EventHub();
  return *hub;
}

void Publish(const std::string& topic, const nlohmann::json& payload) {
  LocalEvents().Publish(Event{topic, json_codec::ToJsonText(payload)});
}

}  // namespace events
