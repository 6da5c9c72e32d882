// The watcher's callback slot and throttles, and the service's USB change handler.
#include "usbEvent/usb_event.h"

#include <mutex>
#include <thread>

#include "boxes/connected_ports.h"
#include "platform/usb_notifications.h"
#include "usbEvent/throttle.h"
#include "usbEvent/uevent.h"
#include "utils/console.h"
#include "utils/logger.h"

namespace usbEvent {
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

// Made once, before any notice can arrive, and kept for the watcher's whole life.
Throttle& ThrottleFor(bool arrival) {
  static Throttle* arrivals = nullptr;
  static Throttle* removals = nullptr;
  static std::once_flag made;
  std::call_once(made, [] {
    auto timers = utils::SystemTimers();
    arrivals = new Throttle([] { CallRegistered(true); }, kThrottleInterval, timers);
    removals = new Throttle([] { CallRegistered(false); }, kThrottleInterval, timers);
  });
  return arrival ? *arrivals : *removals;
}

}  // namespace

void NotifyUsbInserted() { ThrottleFor(true)(); }
void NotifyUsbRemoved() { ThrottleFor(false)(); }

namespace {
// Linux hands over every kernel device event; only whole USB devices coming and going count.
void OnKernelEvent(std::string_view message) {
  const auto notice = ParseUevent(message);
  if (notice == UsbNotice::Arrival) NotifyUsbInserted();
  if (notice == UsbNotice::Removal) NotifyUsbRemoved();
}
}  // namespace

void Start(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    callbackSlot = std::move(callback);
  }
  ThrottleFor(true);
  // The window and its message loop belong to the thread that made them, so the loop keeps one
  // thread to itself.
  std::thread([] {
    utils::ConsoleLine("Start listening for usb events");
    static const platform::UsbNoticeHandlers handlers{NotifyUsbInserted, NotifyUsbRemoved, nullptr, OnKernelEvent};
    platform::RunUsbNotificationLoop(handlers);
  }).detach();
}

void HandleUsbChange(api::Services& services, const EventSender& send, bool isAttached) {
  utils::Infof("[usb event] isAttached: %v", isAttached);
  if (isAttached) return;
  // A failed listing counts as no ports; its result code is not looked at.
  const auto listed = boxes::getConnectedPort(services.native);
  const int64_t count = static_cast<int64_t>(listed.second.size());
  // Reading and replacing portNum is one step against the sweep and the attach endpoint.
  const int64_t remembered = services.portNum.exchange(count);
  utils::Infof("[usb event] portNum: %d portListNum: %d", remembered, count);
  if (count == remembered) return;
  send("TOPIC_USB_DEVICE_CHANGE", nlohmann::json{{"isAttached", false}});
}

}  // namespace usbEvent
