// Access to the virtual host controller's control device: finding and opening it, and its
// synchronous control requests. On Windows this is the driver itself; on Linux the driver
// emulator (tools/vhci-emu) behind a Unix socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/owner.h"

namespace platform {

// The control device's handle: a HANDLE on Windows, a descriptor on POSIX, carried as an integer
// because the attacher receives it as one.
struct DriverTraits {
  using Value = intptr_t;
  static constexpr intptr_t Invalid() { return -1; }
  static constexpr bool IsValid(intptr_t value) { return value != -1; }
  static void Close(intptr_t value);
};
using DriverHandle = Owner<DriverTraits>;

// Finds the control device and opens it for overlapped I/O; an invalid handle when there is none.
// notes receives, in order, a line for each step of the search that failed and each device passed
// over, worded for the native log; the search goes on past most of them.
DriverHandle OpenVhciDevice(std::vector<std::string>& notes);

// Issues one control request and waits for its completion. Returns 0 or the platform error number
// (the Windows numbers: 2 no such port, 38 no free port, 87 bad argument); returned receives the
// output length.
uint32_t DeviceControl(const DriverHandle& handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputCapacity, uint32_t* returned);

}  // namespace platform
