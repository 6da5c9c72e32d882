// The service's events for local clients: what the front-end's pipe carries, and the changes the
// service makes itself, which only the event stream (GET /api/events) carries.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "events/event_hub.h"

namespace events {

// The one hub of the process.
EventHub& LocalEvents();

// Publishes the event to the hub's listeners; payload is an object.
void Publish(const std::string& topic, const nlohmann::json& payload);

// Topics of the service's own changes. The pipe's topics are its own ("TOPIC_PROGRAM_READY",
// "TOPIC_USB_DEVICE_CHANGE", "TOPIC_DEVICE_CHANGE") and reach the hub as they are sent.
// An attach, detach or release through the API: {"action":"attach"|"detach"|"force_detach", ...}.
constexpr const char* kPortsChanged = "TOPIC_PORTS_CHANGED";
// Settings, manual boxes or a device's marks: {"what":"settings"|"manualBoxes"|"deviceAuto"}.
constexpr const char* kConfigChanged = "TOPIC_CONFIG_CHANGED";
// A wanted device's state (with -reconnect): {"key","state","attempts","lastError"}, state
// "attached", "waiting" or "removed".
constexpr const char* kReconnectChanged = "TOPIC_RECONNECT_CHANGE";

}  // namespace events
