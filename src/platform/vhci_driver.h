// Access to the virtual host controller's control device: finding and opening it, and its
// synchronous control requests. On Windows this is the driver itself; on Linux the driver
// emulator (tools/vhci-emu) behind a Unix socket.
#pragma once

#include <cstdint>

namespace platform {

class DriverHandle {
 public:
  DriverHandle() = default;
  explicit DriverHandle(intptr_t value) : value_(value) {}
  ~DriverHandle() { Close(); }
  DriverHandle(DriverHandle&& other) noexcept : value_(other.Release()) {}
  DriverHandle& operator=(DriverHandle&& other) noexcept {
    if (this != &other) {
      Close();
      value_ = other.Release();
    }
    return *this;
  }
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;

  bool Valid() const { return value_ != kInvalid; }
  intptr_t Get() const { return value_; }
  intptr_t Release() {
    const intptr_t value = value_;
    value_ = kInvalid;
    return value;
  }
  void Close();

  static constexpr intptr_t kInvalid = -1;

 private:
  intptr_t value_ = kInvalid;
};

// Finds the control device and opens it for overlapped I/O; an invalid handle when there is none.
DriverHandle OpenVhciDevice();

// Issues one control request and waits for its completion. Returns 0 or the platform error number
// (the Windows numbers: 2 no such port, 38 no free port, 87 bad argument); returned receives the
// output length.
uint32_t DeviceControl(const DriverHandle& handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputCapacity, uint32_t* returned);

}  // namespace platform
