// Win32: owners of kernel handles, device information sets and windows, header-only so that the
// tools use them as well.
#pragma once

#include <windows.h>
// setupapi.h needs windows.h first.
#include <setupapi.h>

#include "platform/owner.h"

namespace platform {

// Kernel handles: files, pipes, events, processes, threads. Functions answer failure with either
// nullptr or INVALID_HANDLE_VALUE, so both count as none.
struct HandleTraits {
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Value handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Value handle) { ::CloseHandle(handle); }
};
using OwnedHandle = Owner<HandleTraits>;

struct DeviceSetTraits {
  using Value = HDEVINFO;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Value set) { return set != INVALID_HANDLE_VALUE; }
  static void Close(Value set) { ::SetupDiDestroyDeviceInfoList(set); }
};
using OwnedDeviceSet = Owner<DeviceSetTraits>;

struct WindowTraits {
  using Value = HWND;
  static Value Invalid() { return nullptr; }
  static bool IsValid(Value window) { return window != nullptr; }
  static void Close(Value window) { ::DestroyWindow(window); }
};
using OwnedWindow = Owner<WindowTraits>;

}  // namespace platform
