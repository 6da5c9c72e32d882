// The Linux kernel's own virtual host controller (module vhci-hcd), driven through its files under
// /sys/devices/platform/vhci_hcd.0: after the import exchange the service hands the connected
// socket to the kernel, which carries the device's traffic itself. Windows has no such driver.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Which virtual host controller the device operations drive.
enum class VhciBackend {
  kControlDevice,  // the control device of platform/control_device.h (the Windows driver, the emulator)
  kKernel,         // the kernel's vhci-hcd
};

// Linux: the control device when BRAMBLE_VHCI_SOCKET names the emulator's socket; otherwise the
// kernel's driver when its controller is there; otherwise the control device again (the emulator
// at its default place, or nothing: "not loaded"). Windows: always the control device.
VhciBackend ChosenVhciBackend();

// Whether a virtual host controller answers at all, for the start-up hint of how to load one.
bool AnyVhciAvailable();

// The port tables of every controller (status, status.1, …) one after the other, each read whole
// (a table is a few kilobytes: it is refused past a bound), or what kept them from being read.
Result<std::string> ReadKernelPortTables();

// Writes text to one of vhci_hcd.0's control files ("attach", "detach") in a single write. The
// failure carries the system's error number (EBUSY, EINVAL, EACCES …) and names the file.
Error WriteKernelControlFile(const char* name, const std::string& text);

}  // namespace platform
