// The operating system's notices of USB devices arriving and leaving.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

struct UsbNoticeHandlers {
  // Windows: the system's own arrival and removal notices of USB devices.
  std::function<void()> arrival;
  std::function<void()> removal;
  // Called once the listener is set up, with an empty text, or with what failed. The service does
  // not act on it; tests read it.
  std::function<void(const std::string& problem)> started;
  // Linux: every kernel device event message as received ("ACTION@DEVPATH\0KEY=VALUE\0…"), of
  // any subsystem; which of them are USB arrivals and removals is the caller's to read.
  std::function<void(std::string_view message)> kernelEvent;
};

// Listens on the calling thread and calls the handlers there, one notice at a time. Returns 0
// when the listening ends, which normally never happens. Windows: a message-only window
// registered for USB device-interface notices. Linux: the kernel's device events.
int RunUsbNotificationLoop(const UsbNoticeHandlers& handlers);

}  // namespace platform
