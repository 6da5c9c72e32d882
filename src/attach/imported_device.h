// What the virtual host controller holds: the devices imported from boxes, each on its port.
#pragma once

#include <cstdint>
#include <string>

namespace attach {

// A port's state as the controllers report it: the kernel's numbers, which the Windows driver uses too.
constexpr int kPortFree = 4;         // nothing attached
constexpr int kPortUnaddressed = 5;  // attached, the device has no address yet
constexpr int kPortInUse = 6;        // the device is enumerated

// One imported device on its port.
struct ImportedDevice {
  int port = 0;
  int status = kPortInUse;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t speed = 0;  // the USB/IP speed code
  std::string busid;  // on the box
  std::string host;   // the box
};

// The key that names one device of one box everywhere: "host:busid".
inline std::string DeviceKey(const std::string& host, const std::string& busid) { return host + ":" + busid; }

}  // namespace attach
