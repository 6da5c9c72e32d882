// The control device's requests, and the host controller behind it.
#include "attach/control_device.h"

#include "attach/attacher_ended.h"
#include "attach/box_exchange.h"
#include "attach/host_controller.h"
#include "logging/diagnostics.h"
#include "platform/attacher_launch.h"
#include "platform/attacher_status.h"
#include "utils/byte_order.h"

namespace attach {
namespace {

using logging::CFormat;
using logging::DiagnoseError;
using logging::DiagnoseInfo;
using platform::ErrorKind;

platform::Error Failed(const std::string& what) { return platform::Error::Bare(ErrorKind::kFailed, what); }

// Opens the control device; the search's notes are diagnostics.
platform::DriverHandle OpenControlDevice() {
  std::vector<std::string> notes;
  // The handle may be invalid, so each caller tests Valid() before using it.
  platform::DriverHandle driver = platform::OpenVhciDevice(notes);
  for (const auto& note : notes) DiagnoseInfo(note);
  return driver;
}

platform::Error NoDriver() { return platform::Error::Bare(ErrorKind::kNoDriver, "vhci driver is not loaded"); }

// The device's descriptors into a plug-in record for it.
platform::Result<PluginRecord> FetchPluginRecord(platform::SocketHandle box, uint32_t devid) {
  // The length comes first because the record's buffer is sized once, when it is constructed. The
  // box must already have imported the device on this connection.
  const auto configLength = FetchConfigLength(box, devid);
  if (!configLength) {
    DiagnoseInfo("failed to get configuration descriptor size");
    return configLength.Failure();
  }
  // A configuration descriptor of 32 bytes makes a record of 367 + 32 = 399 bytes. Both
  // descriptors are then received straight into their places in it.
  PluginRecord record(*configLength);
  // Type 1 is the USB device descriptor, whose length is fixed at 18 bytes, so no length has to be
  // asked first.
  if (const platform::Error error = FetchDescriptor(box, 1, devid, record.DeviceDescriptor(), VHCI_DEVICE_DESCRIPTOR_SIZE)) {
    DiagnoseInfo("failed to fetch device descriptor");
    return error;
  }
  // The capacity is the length the record was built for, so a longer answer the second time fails
  // instead of writing past the record.
  if (const platform::Error error = FetchConfigDescriptor(box, devid, record.ConfigDescriptor(), *configLength)) {
    DiagnoseInfo("failed to fetch configuration descriptor");
    return error;
  }
  return record;
}

// Keeps no state between calls: Plug, Unplug and List each open the control device for themselves
// and hold the handle in a local variable.
class ControlDeviceController : public HostController {
 public:
  // Depends on the attacher alone, since that process moves the data once a port is plugged;
  // whether the driver is loaded shows only when a method opens it.
  bool CanCarryTraffic() const override { return platform::AttacherPresent(); }

  // All of the box's data is fetched before the driver is opened, so a box that stops answering
  // leaves no port occupied. From PlugRecord on, the port is in use, even if the hand-over then
  // fails.
  platform::Result<int> Plug(platform::SocketHandle box, const std::string& host, const std::string& busid,
                             const usbip::DeviceSummaryHeader& device) override {
    const uint32_t devid = usbip::DeviceId(device);
    auto record = FetchPluginRecord(box, devid);
    if (!record) return record.Failure();
    record->Fill(devid, {}, busid, host);
    platform::DriverHandle driver = OpenControlDevice();
    if (!driver.Valid()) {
      DiagnoseInfo("failed to open vhci driver");
      return NoDriver();
    }
    if (const platform::Error error = PlugRecord(driver, *record)) {
      if (error.Is(ErrorKind::kNoFreePort)) {
        DiagnoseInfo("no free port");
      } else {
        DiagnoseInfo("failed to attach device: -1");
      }
      return error;
    }
    // Valid only after PlugRecord succeeded, because the driver's reply puts the port number into
    // the record.
    const int port = record->Port();
    if (const platform::Error error = HandOver(driver, box, host, busid, port)) return error;
    return port;
  }

  platform::Error Unplug(std::optional<int> port) override {
    platform::DriverHandle driver = OpenControlDevice();
    if (!driver.Valid()) return NoDriver();
    // Without a port, -1 goes to the driver, which stands for every port.
    return UnplugPort(driver, port.value_or(VHCI_ALL_PORTS));
  }

  platform::Result<std::vector<ImportedDevice>> List() override {
    platform::DriverHandle driver = OpenControlDevice();
    if (!driver.Valid()) {
      DiagnoseError("failed to open vhci driver");
      return NoDriver();
    }
    return ReadPortRecords(driver);
  }

 private:
  // Starts the attacher with the driver handle and the box connection. Either it holds its own
  // copies then, or the port stays plugged without traffic (kNotHandedOver).
  static platform::Error HandOver(const platform::DriverHandle& driver, platform::SocketHandle box, const std::string& host,
                                  const std::string& busid, int port) {
    // The status given here is a placeholder that the callback replaces with the one it receives.
    AttacherEnded ended{host, busid, port, static_cast<int>(platform::AttacherStatus::kDriverEnded)};
    // The callback captures ended by value because it may run after this function has returned,
    // when the host and busid references could be gone. It is mutable so that it can set the
    // status in its own copy.
    const platform::Error error = platform::LaunchAttacher(driver.Get(), box, [ended](int status) mutable {
      ended.status = status;
      TellAttacherEnded(ended);
    });
    if (!error) return {};
    // The failed launch step is logged first, while error still has its original kind and code;
    // the caller sees only kNotHandedOver.
    DiagnoseLaunchStep(error);
    DiagnoseError(error.Is(ErrorKind::kNotFound) ? "attacher.exe not found" : "failed to running attacher.exe");
    return error.As(ErrorKind::kNotHandedOver);
  }
};

}  // namespace

platform::Error PlugRecord(const platform::DriverHandle& handle, PluginRecord& record) {
  auto& bytes = record.Bytes();
  // The size comes from the record's own field, not from the vector, which can be longer: with a
  // 5-byte configuration descriptor the field says 372 while the buffer has 376 bytes.
  const uint32_t size = utils::GetLe32(bytes.data() + VHCI_PLUGIN_SIZE);
  uint32_t returned = 0;
  // One buffer serves as input and output, so the 376-byte reply overwrites the start of the
  // record, the port byte at offset 88 included. The constructor makes sure that much room exists.
  const uint32_t error =
      platform::DeviceControl(handle, VHCI_CODE_PLUGIN, bytes.data(), size, bytes.data(), VHCI_PLUGIN_REPLY_SIZE, &returned);
  if (error == VHCI_OK) return {};
  if (error == VHCI_ERROR_NO_FREE_PORT)
    return platform::Error::Bare(ErrorKind::kNoFreePort, "no free port", VHCI_ERROR_NO_FREE_PORT);
  DiagnoseInfo(CFormat("usbip_vhci_attach_device: DeviceIoControl failed: err: 0x%lx", static_cast<unsigned long>(error)));
  return platform::Error::Bare(ErrorKind::kFailed, "the driver refused the device", static_cast<int>(error));
}

platform::Error UnplugPort(const platform::DriverHandle& handle, int port) {
  // Only the low byte travels, so port has to fit a signed byte: 3 goes out as 03 00 00 00 and -1
  // as FF 00 00 00.
  uint8_t record[VHCI_UNPLUG_SIZE] = {static_cast<uint8_t>(port & 0xFF), 0, 0, 0};
  uint32_t returned = 0;
  const uint32_t error = platform::DeviceControl(handle, VHCI_CODE_UNPLUG, record, sizeof record, nullptr, 0, &returned);
  if (error == VHCI_OK) return {};
  DiagnoseInfo(CFormat("unplug error: 0x%lx", static_cast<unsigned long>(error)));
  // The driver's own error number is kept in the result, whichever kind it is mapped to.
  const auto code = static_cast<int>(error);
  if (error == VHCI_ERROR_NO_DEVICE) return platform::Error::Bare(ErrorKind::kNotFound, "no device on the port", code);
  if (error == VHCI_ERROR_BAD_ARGUMENT) return platform::Error::Bare(ErrorKind::kBadArgument, "no such port", code);
  return platform::Error::Bare(ErrorKind::kFailed, "the driver did not unplug the port", code);
}

platform::Result<std::vector<ImportedDevice>> ReadPortRecords(const platform::DriverHandle& handle) {
  uint8_t status[VHCI_PORT_COUNT_SIZE] = {};
  uint32_t returned = 0;
  uint32_t error = platform::DeviceControl(handle, VHCI_CODE_PORT_COUNT, nullptr, 0, status, sizeof status, &returned);
  // A reply of any other size is refused, since the count in byte 0 sizes the next request's
  // buffer.
  if (error != VHCI_OK || returned != VHCI_PORT_COUNT_SIZE) {
    DiagnoseInfo("failed to get the number of used ports: ERR_GENERAL");
    DiagnoseError("failed to get attach information");
    return Failed("failed to get the number of used ports");
  }
  // One record more than the count, for the ending record that ParsePortRecords stops at: a count
  // of 4 gives 5 records, 460 bytes.
  const size_t count = static_cast<size_t>(status[0]) + 1;
  std::vector<uint8_t> records(count * VHCI_RECORD_SIZE, 0);
  error = platform::DeviceControl(handle, VHCI_CODE_PORT_RECORDS, nullptr, 0, records.data(),
                                  static_cast<uint32_t>(records.size()), &returned);
  if (error != VHCI_OK) {
    DiagnoseInfo(CFormat("failed to get imported devices: 0x%lx", static_cast<unsigned long>(error)));
    DiagnoseError("failed to get attach information");
    return Failed("failed to get imported devices");
  }
  return ParsePortRecords(records.data(), count);
}

void DiagnoseLaunchStep(const platform::Error& error) {
  // A code of 0 means the system gave no number, so only the call is named.
  if (error.Code() == 0) return DiagnoseInfo("failed to " + error.Call());
  // The cast through unsigned int keeps a negative code at 32 bits: -1 prints as 0xffffffff even
  // where long has 64 bits.
  DiagnoseInfo(
      CFormat("failed to %s: 0x%lx", error.Call().c_str(), static_cast<unsigned long>(static_cast<unsigned int>(error.Code()))));
}

std::unique_ptr<HostController> MakeControlDeviceController() { return std::make_unique<ControlDeviceController>(); }

}  // namespace attach
