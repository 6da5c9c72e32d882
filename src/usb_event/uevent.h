// Reading the kernel's device events, the Linux source of USB arrival and removal notices.
#pragma once

#include <optional>
#include <string_view>

namespace usb_event {

enum class UsbNotice { kArrival, kRemoval };

// A kernel uevent message ("ACTION@DEVPATH\0KEY=VALUE\0…") as a USB notice: add or remove of a
// whole USB device (SUBSYSTEM=usb, DEVTYPE=usb_device). Interfaces, other subsystems, other
// actions and udev's own re-broadcasts give nothing.
std::optional<UsbNotice> ParseUevent(std::string_view message);

}  // namespace usb_event
