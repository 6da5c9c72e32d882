// The USB change watcher: notices of local USB devices, throttled, handed to one callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "attach/device_operations.h"

namespace usb_event {

using Callback = std::function<void(bool isAttached)>;

constexpr std::chrono::milliseconds kThrottleInterval{2000};

// Stores the callback, then runs the platform's notification loop on the calling thread, which the
// loop keeps to itself (its window and message loop belong to the thread that made them). Returns
// only when the loop cannot run.
void RunWatcher(Callback callback);

// What the platform's notices call: through the arrival or the removal throttle to the callback.
// Notices that come before RunWatcher are dropped.
void NotifyUsbInserted();
void NotifyUsbRemoved();

using EventSender = std::function<void(const std::string& topic, const nlohmann::json& payload)>;

// The service's callback: logs the notice and, after a removal, compares the number of attached
// ports with portNum; when they differ it stores the new number and sends
// "TOPIC_USB_DEVICE_CHANGE".
void HandleUsbChange(attach::DeviceState& devices, const EventSender& send, bool isAttached);

}  // namespace usb_event
