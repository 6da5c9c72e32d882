// The watcher's callback slot and throttles, and the service's USB change handler.
#include "usb_event/usb_event.h"

#include <mutex>

#include "platform/usb_notifications.h"
#include "usb_event/throttle.h"
#include "logging/console.h"
#include "logging/logger.h"
#include "usb_event/uevent.h"

namespace usb_event {
namespace {

std::mutex slotMutex;
Callback callbackSlot = [](bool) {};

void CallRegistered(bool isAttached) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    callback = callbackSlot;
  }
  callback(isAttached);
}

struct Throttles {
  Throttle& arrivals;
  Throttle& removals;
};

// Made once, before any notice can arrive, and kept for the watcher's whole life.
const Throttles& TheThrottles() {
  static const Throttles throttles{*new Throttle([] { CallRegistered(true); }, kThrottleInterval, runtime::SystemTimers()),
                                   *new Throttle([] { CallRegistered(false); }, kThrottleInterval, runtime::SystemTimers())};
  return throttles;
}

}  // namespace

void NotifyUsbInserted() { TheThrottles().arrivals(); }
void NotifyUsbRemoved() { TheThrottles().removals(); }

namespace {
// Linux hands over every kernel device event; only whole USB devices coming and going count.
void OnKernelEvent(std::string_view message) {
  const auto notice = ParseUevent(message);
  if (notice == UsbNotice::kArrival) NotifyUsbInserted();
  if (notice == UsbNotice::kRemoval) NotifyUsbRemoved();
}
}  // namespace

void RunWatcher(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    callbackSlot = std::move(callback);
  }
  TheThrottles();
  logging::ConsoleLine("Start listening for usb events");
  static const platform::UsbNoticeHandlers handlers{NotifyUsbInserted, NotifyUsbRemoved, nullptr, OnKernelEvent};
  platform::RunUsbNotificationLoop(handlers);
}

void HandleUsbChange(attach::DeviceState& devices, const EventSender& send, bool isAttached) {
  logging::Infof("[usb event] isAttached: %v", isAttached);
  if (isAttached) return;
  // A failed listing counts as no ports.
  const auto listed = devices.operations->List();
  const int64_t count = listed ? static_cast<int64_t>(listed->size()) : 0;
  // Reading and replacing portNum is one step against the sweep and the attach endpoint.
  const int64_t remembered = devices.portNum.exchange(count);
  logging::Infof("[usb event] portNum: %d portListNum: %d", remembered, count);
  if (count == remembered) return;
  send("TOPIC_USB_DEVICE_CHANGE", nlohmann::json{{"isAttached", false}});
}

}  // namespace usb_event
