// The device operations the service offers: attach a box's device, detach a port, ask a box to
// release a device, and list the imported devices. Endpoints, the keeper of wanted devices and the
// start-up sweep call them through this interface; tests put fakes in its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attach/device_locks.h"
#include "attach/imported_device.h"
#include "platform/error.h"

namespace attach {

// One device of one box.
struct BoxDevice {
  std::string host;
  std::string busid;
};

// Each call runs to completion on the calling thread and keeps nothing open afterwards (except
// the two handles a successful attach hands to the attacher). Every failure is also a diagnostic;
// a failure inside the program (memory running out) is kInternal.
class DeviceOperations {
 public:
  virtual ~DeviceOperations() = default;

  // Whether a plugged device's traffic can be carried now: the attacher is beside the service, or
  // the kernel's driver carries it.
  virtual bool CanCarryTraffic() = 0;

  // Imports busid from the box at host and plugs it into a free port; returns the port. Failures:
  // kUnreachable (no connection to the box); what the box said (kExchangeFailed, kVersionMismatch,
  // kMalformed, kBusy, kNotFound, kDeclined); what the controller said (kNoDriver, kNoFreePort,
  // kAccessDenied, kFailed); kNotHandedOver when the port stays plugged without traffic.
  virtual platform::Result<int> Attach(const std::string& host, const std::string& busid) = 0;

  // Unplugs port, or every port for none; after one port, asks the box to release the device when
  // one is named, whatever it answers. Failures: kNoDriver, kNotFound, kBadArgument, kFailed.
  virtual platform::Error Detach(std::optional<int> port, const std::optional<BoxDevice>& release) = 0;

  // Asks the box to release the device. Failures: kUnreachable, kExchangeFailed.
  virtual platform::Error Release(const BoxDevice& device) = 0;

  // The devices on ports in use; free ports and devices without an address yet are left out.
  // Failures: kNoDriver, kFailed.
  virtual platform::Result<std::vector<ImportedDevice>> List() = 0;
};

// The devices of a controller's list that are listed: those on ports in use, leaving out free
// ports and devices without an address yet.
std::vector<ImportedDevice> DevicesInUse(std::vector<ImportedDevice> devices);

// The operations on this computer's virtual host controller (chosen afresh for each call, so that
// a driver loaded while the service runs is used).
std::shared_ptr<DeviceOperations> MakeLocalDeviceOperations();

// What every device operation shares: the operations, one lock per device key, and the count of
// attached ports.
struct DeviceState {
  std::shared_ptr<DeviceOperations> operations = MakeLocalDeviceOperations();
  DeviceLocks locks{};
  // The service's idea of how many ports are attached: -1 until the start-up sweep counts them.
  std::atomic<int64_t> portNum{-1};
};

}  // namespace attach
