// GET /api/events: the service's events as a text/event-stream, for pages and programs that have
// no pipe.
#pragma once

#include <chrono>

#include "api/http_types.h"
#include "events/event_hub.h"

namespace api {

// A comment line this often keeps an idle stream open through proxies and shows a gone client.
constexpr std::chrono::seconds kEventStreamKeepAlive{15};

// Answers with a stream of the hub's events, or 503 with the envelope when the hub already has
// its limit of listeners.
void ServeEventStream(events::EventHub& hub, Context& context);

}  // namespace api
