// The one interface between the device operations and a virtual host controller: the Windows
// driver and the Linux driver emulator (both through the control device), or the Linux kernel's
// vhci-hcd. Each call runs to completion on the calling thread and may be made from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attach/imported_device.h"
#include "platform/error.h"
#include "platform/socket_api.h"
#include "usbip/proto.h"

namespace attach {

class HostController {
 public:
  virtual ~HostController() = default;

  // Whether a plugged device's traffic can be carried: the control device needs the attacher
  // beside the service; the kernel carries it itself.
  virtual bool CanCarryTraffic() const = 0;

  // Plugs the device that the box has just exported on the connection into a free port, and sees
  // that its traffic is carried; returns the port. Failures: kNoDriver, kNoFreePort, kAccessDenied,
  // kFailed, and kNotHandedOver when the port stays plugged without traffic (each a diagnostic).
  // The caller still closes its own copy of the socket.
  virtual platform::Result<int> Plug(platform::SocketHandle box, const std::string& host, const std::string& busid,
                                     const usbip::DeviceSummaryHeader& device) = 0;

  // Unplugs port, or every port for none (a negative port means every port too). Failures:
  // kNoDriver, kNotFound (no device there), kBadArgument (no such port), kFailed.
  virtual platform::Error Unplug(std::optional<int> port) = 0;

  // Every port's device, free ports included. Failures: kNoDriver, kFailed.
  virtual platform::Result<std::vector<ImportedDevice>> List() = 0;
};

// The controller the service drives: the control device when BRAMBLE_VHCI_SOCKET names the
// emulator's, else the kernel's driver when its controller is there, else the control device (the
// emulator at its default place, or nothing: "not loaded"). Windows: always the control device.
std::unique_ptr<HostController> ChooseHostController();

std::unique_ptr<HostController> MakeControlDeviceController();
// Linux only; null on Windows, which has no such driver.
std::unique_ptr<HostController> MakeKernelController();

// The folder of the kernel's driver's port records (its file "ports"): the kernel keeps nothing
// about the box of a port, so the service keeps it there. Empty: the default. Windows ignores it.
constexpr const char* kDefaultPortRecordsFolder = "/run/bramble";
void ConfigurePortRecords(const std::string& folder);

}  // namespace attach
