// The device operations on this computer's virtual host controller.
#include "attach/device_operations.h"

#include <algorithm>
#include <exception>

#include "attach/box_connection.h"
#include "attach/box_exchange.h"
#include "attach/host_controller.h"
#include "logging/diagnostics.h"

namespace attach {
namespace {

using logging::CFormat;
using logging::DiagnoseError;
using platform::ErrorKind;

// Runs an operation so that no exception (memory running out, say) leaves it: it is a diagnostic,
// and the operation fails with kInternal.
template <class Body>
auto Guarded(Body body) noexcept -> decltype(body()) {
  // Both handlers fall through to the single return below, so a caught exception ends as
  // kInternal. The body's return type must therefore be constructible from an Error, as Error
  // itself and the Result types used here are.
  try {
    return body();
  } catch (const std::exception& e) {
    DiagnoseError(std::string("internal error: ") + e.what());
  } catch (...) {
    DiagnoseError("internal error");
  }
  return platform::Error::Bare(ErrorKind::kInternal, "internal error");
}

// Serves both steps of an attach that can be refused, the import and the plug. Kinds without a
// case of their own, such as kDeclined or kAccessDenied, end in the general line.
void DiagnoseRefusal(const platform::Error& error, const std::string& busid) {
  switch (error.Kind()) {
    case ErrorKind::kNotFound:
      return DiagnoseError("non-existent bus id: " + busid);
    case ErrorKind::kBusy:
      return DiagnoseError("already used bus id: " + busid);
    case ErrorKind::kNoFreePort:
      return DiagnoseError("no available port");
    case ErrorKind::kNoDriver:
      return DiagnoseError("vhci driver is not loaded");
    case ErrorKind::kNotHandedOver:
      return;  // the hand-over has its own lines
    default:
      return DiagnoseError("failed to attach");
  }
}

// The import comes first because Plug needs the device summary it returns, and both steps must use
// the same connection. connected lives until the function returns, so its socket is still open
// during the plug.
platform::Result<int> AttachDevice(const std::string& host, const std::string& busid) {
  auto connected = ConnectToBox(host, std::nullopt);
  if (!connected) {
    DiagnoseError("failed to connect a remote host: " + host);
    // Callers get kUnreachable whatever kind the connection failure had; the later failures keep
    // their own kind.
    return connected.Failure().As(ErrorKind::kUnreachable);
  }
  const auto device = ImportDevice(connected->Get(), busid);
  if (!device) {
    DiagnoseRefusal(device.Failure(), busid);
    return device.Failure();
  }
  auto port = ChooseHostController()->Plug(connected->Get(), host, busid, *device);
  if (!port) {
    DiagnoseRefusal(port.Failure(), busid);
    return port;
  }
  logging::Tell(logging::DeviceNote::kAttached, *port);
  return port;
}

void DiagnoseUnplug(const platform::Error& error, int port) {
  switch (error.Kind()) {
    case ErrorKind::kNoDriver:
      return DiagnoseError("vhci driver is not loaded");
    case ErrorKind::kNotFound:
      return DiagnoseError(CFormat("non-existent port: %d", port));
    case ErrorKind::kBadArgument:
      return DiagnoseError(CFormat("invalid port: %d", port));
    default:
      return DiagnoseError("failed to detach");
  }
}

platform::Error DetachPort(std::optional<int> port, const std::optional<BoxDevice>& release) {
  // An Error tests true when it holds a failure, so the empty one returned further down means
  // success.
  if (const platform::Error error = ChooseHostController()->Unplug(port)) {
    DiagnoseUnplug(error, port.value_or(-1));
    return error;
  }
  // No port and a negative port both mean every port, so there is no single device to give back
  // and release is ignored.
  if (!port || *port < 0) {
    logging::Tell(logging::DeviceNote::kAllDetached);
    return {};
  }
  logging::Tell(logging::DeviceNote::kDetached, *port);
  // The port is free whatever the box answers.
  if (release) (void)ReleaseDevice(release->host, release->busid);
  return {};
}

platform::Result<std::vector<ImportedDevice>> ListDevices() {
  auto listed = ChooseHostController()->List();
  if (!listed) return listed;
  // The controller reports free ports too; they are filtered here, so a controller need not do it.
  return DevicesInUse(std::move(*listed));
}

class LocalDeviceOperations : public DeviceOperations {
 public:
  // Guarded does not fit here, as its failure value is an Error and the answer is a bool. An
  // exception counts as no, without a diagnostic.
  bool CanCarryTraffic() override {
    try {
      return ChooseHostController()->CanCarryTraffic();
    } catch (...) {
      return false;
    }
  }
  platform::Result<int> Attach(const std::string& host, const std::string& busid) override {
    return Guarded([&]() -> platform::Result<int> { return AttachDevice(host, busid); });
  }
  platform::Error Detach(std::optional<int> port, const std::optional<BoxDevice>& release) override {
    return Guarded([&] { return DetachPort(port, release); });
  }
  platform::Error Release(const BoxDevice& device) override {
    return Guarded([&] { return ReleaseDevice(device.host, device.busid); });
  }
  platform::Result<std::vector<ImportedDevice>> List() override {
    return Guarded([&]() -> platform::Result<std::vector<ImportedDevice>> { return ListDevices(); });
  }
};

}  // namespace

// Works on its own copy and keeps the order of the rest. Statuses 6, 4, 5, 6 leave the two devices
// with 6; a status other than 4 and 5 is kept as well.
std::vector<ImportedDevice> DevicesInUse(std::vector<ImportedDevice> devices) {
  devices.erase(std::remove_if(
                    devices.begin(), devices.end(),
                    [](const ImportedDevice& device) { return device.status == kPortFree || device.status == kPortUnaddressed; }),
                devices.end());
  return devices;
}

// The object has no fields, so sharing it shares no state between calls.
std::shared_ptr<DeviceOperations> MakeLocalDeviceOperations() { return std::make_shared<LocalDeviceOperations>(); }

}  // namespace attach
