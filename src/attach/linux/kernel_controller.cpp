// Linux: the kernel's own virtual host controller (vhci-hcd) as a host controller. The kernel
// carries the device's traffic on the box connection itself, so there are no descriptors to fetch
// and no attacher; the service keeps a record of each port it attached, since the kernel keeps
// nothing about the box.
#include "attach/host_controller.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "attach/attacher_ended.h"
#include "attach/box_connection.h"
#include "attach/kernel_port_tables.h"
#include "logging/diagnostics.h"
#include "platform/attacher_status.h"
#include "platform/files.h"
#include "platform/kernel_vhci_files.h"

namespace attach {
namespace {

using logging::CFormat;
using logging::DiagnoseError;
using logging::DiagnoseInfo;
using platform::ErrorKind;
using Clock = std::chrono::steady_clock;

// How long the kernel may take to give an attached device its address, and to free an unplugged
// port; how often the tables are read meanwhile.
constexpr std::chrono::seconds kAddressWait{10};
constexpr std::chrono::seconds kFreeWait{5};
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr size_t kRecordsLimit = 1 << 20;

// The records file and the ports being unplugged by this process: the port tables' changes are
// read under it, so that a port freed by an unplug is never taken for a lost device.
std::mutex g_mutex;
std::set<int> g_unplugging;

// Apart from g_mutex, under which the records are read and written.
std::mutex g_folderMutex;
std::string g_recordsFolder = kDefaultPortRecordsFolder;

std::string RecordsFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_recordsFolder;
}

std::string RecordsPath() { return RecordsFolder() + "/ports"; }

std::vector<PortRecord> LoadRecords() {
  std::ifstream in(RecordsPath(), std::ios::binary);
  if (!in) return {};
  std::string text(kRecordsLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kRecordsLimit) {
    DiagnoseError(RecordsPath() + ": longer than " + std::to_string(kRecordsLimit) + " bytes: not read");
    return {};
  }
  return DecodeRecords(text);
}

void SaveRecords(const std::vector<PortRecord>& records) {
  std::error_code ignored;
  std::filesystem::create_directories(RecordsFolder(), ignored);
  if (const platform::Error error = platform::ReplaceFileContents(RecordsPath(), EncodeRecords(records))) {
    DiagnoseError("failed to keep the port records: " + error.Text());
  }
}

platform::Result<std::vector<KernelPort>> ReadPorts() {
  auto tables = platform::ReadKernelPortTables();
  if (!tables) return tables.Failure();
  return ParsePortTables(*tables);
}

// The port tables; a failure to read them is a diagnostic, and kNoDriver.
platform::Result<std::vector<KernelPort>> ReadPortsDiagnosed() {
  auto read = ReadPorts();
  if (!read) {
    DiagnoseError(read.Failure().Text());
    return read.Failure().As(ErrorKind::kNoDriver);
  }
  return read;
}

// Reads the tables until done says the port is as wanted, or the wait is over; the port's last
// state (kPortFree when it is gone from the tables).
template <class Done>
int WaitForPort(int port, std::chrono::milliseconds wait, Done done) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int state = kPortFree;
    if (auto ports = ReadPorts()) {
      if (const KernelPort* found = FindPort(*ports, port)) state = found->state;
    }
    if (done(state) || Clock::now() >= deadline) return state;
    std::this_thread::sleep_for(kPollInterval);
  }
}

platform::Error KindOfWriteError(const platform::Error& error) {
  return error.As(error.Code() == EACCES || error.Code() == EPERM ? ErrorKind::kAccessDenied : ErrorKind::kFailed);
}

// Drops the records whose port no longer holds their device, keeping the file as the tables are.
// Returns the records kept; lost receives those the service did not unplug itself.
std::vector<PortRecord> ReconcileLocked(const std::vector<KernelPort>& ports, std::vector<PortRecord>& lost) {
  const std::vector<PortRecord> records = LoadRecords();
  std::vector<PortRecord> dropped;
  std::vector<PortRecord> kept = Reconcile(records, ports, dropped);
  if (dropped.empty()) return kept;
  SaveRecords(kept);
  for (const auto& record : dropped) {
    if (!g_unplugging.count(record.port)) lost.push_back(record);
  }
  return kept;
}

void TellLost(const std::vector<PortRecord>& lost) {
  for (const auto& record : lost) {
    DiagnoseInfo(CFormat("port %d of %s/%s was freed by the kernel", record.port, record.host.c_str(), record.busid.c_str()));
    TellAttacherEnded({record.host, record.busid, record.port, static_cast<int>(platform::AttacherStatus::kPortFreed)});
  }
}

// Writes "PORT SOCKFD DEVID SPEED" to attach, taking the next free port while another writer wins
// the one chosen (EBUSY). Returns the port.
platform::Result<int> WriteAttach(platform::SocketHandle socket, uint32_t devid, int speed) {
  std::set<int> tried;
  for (;;) {
    const auto ports = ReadPortsDiagnosed();
    if (!ports) return ports.Failure();
    const auto port = FreePortFor(*ports, speed, tried);
    if (!port) {
      DiagnoseInfo("no free port");
      return platform::Error::Bare(ErrorKind::kNoFreePort, "no free port");
    }
    const platform::Error error =
        platform::WriteKernelControlFile("attach", CFormat("%d %lld %u %d", *port, static_cast<long long>(socket), devid, speed));
    if (!error) return *port;
    DiagnoseError(error.Text());
    if (error.Code() != EBUSY) return KindOfWriteError(error);
    tried.insert(*port);
  }
}

platform::Error Unplug(int port);

// Hands the connection of an imported device to a free port of the right kind and waits until the
// kernel has given the device an address.
platform::Result<int> PlugIntoKernel(platform::SocketHandle socket, const std::string& host, const std::string& busid,
                                     const usbip::DeviceSummaryHeader& device) {
  const int speed = SpeedToWrite(device.speed);
  if (speed == 0) {
    DiagnoseError(CFormat("no port takes a device of speed %u", device.speed));
    return platform::Error::Bare(ErrorKind::kFailed, "no port takes the device's speed");
  }
  const uint32_t devid = usbip::DeviceId(device);
  // The socket already has what the attacher would have given it at connect time (TCP_NODELAY and
  // the keep-alive settings); the kernel sets no option of its own.
  if (!BoxConnectionConfiguration().kernelNodelay) ClearNodelay(socket);
  const auto port = WriteAttach(socket, devid, speed);
  if (!port) return port;
  const int state = WaitForPort(*port, kAddressWait, [](int state) { return state != kPortUnaddressed; });
  if (state != kPortInUse) {
    if (state == kPortUnaddressed) {
      DiagnoseError(
          CFormat("port %d: the device has no address after %d s: detaching it", *port, static_cast<int>(kAddressWait.count())));
      (void)Unplug(*port);  // a failure is a diagnostic of its own
    } else {
      DiagnoseError(CFormat("port %d: the kernel freed the port before the device had an address", *port));
    }
    return platform::Error::Bare(ErrorKind::kFailed, "the device got no address");
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<PortRecord> records = LoadRecords();
  records.push_back({*port, host, busid, devid, static_cast<int>(device.speed), device.idVendor, device.idProduct,
                     static_cast<int64_t>(std::time(nullptr))});
  SaveRecords(records);
  return port;
}

// Unplugs port (or every port the service attached, for a negative one) and waits until the kernel
// has freed it.
platform::Error Unplug(int port) {
  std::vector<int> targets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto ports = ReadPortsDiagnosed();
    if (!ports) return ports.Failure();
    if (port >= 0 && !FindPort(*ports, port)) return platform::Error::Bare(ErrorKind::kBadArgument, "no such port");
    if (port >= 0) {
      targets.push_back(port);
    } else {
      std::vector<PortRecord> lost;
      for (const auto& record : ReconcileLocked(*ports, lost)) targets.push_back(record.port);
    }
    g_unplugging.insert(targets.begin(), targets.end());
  }
  platform::Error result;
  for (const int target : targets) {
    // EINVAL: the port is free already (the kernel freed it, or another unplug did), which is
    // what was asked.
    const platform::Error error = platform::WriteKernelControlFile("detach", std::to_string(target));
    if (error && error.Code() != EINVAL) {
      DiagnoseError(error.Text());
      result = error.As(ErrorKind::kFailed);
      continue;
    }
    // An attach of the same device right after must find the box's connection closed and the port free.
    if (WaitForPort(target, kFreeWait, [](int state) { return state == kPortFree; }) != kPortFree) {
      DiagnoseError(CFormat("port %d: still in use %d s after the detach", target, static_cast<int>(kFreeWait.count())));
      result = platform::Error::Bare(ErrorKind::kFailed, "the port stays in use");
    }
  }
  std::vector<PortRecord> lost;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (auto ports = ReadPorts()) ReconcileLocked(*ports, lost);
    for (const int target : targets) g_unplugging.erase(target);
  }
  TellLost(lost);
  return result;
}

// The ports the service attached that still hold their device, after dropping the records of those
// that do not: each dropped port the service did not unplug itself is a lost device, told to the
// attacher-ended listener.
platform::Result<std::vector<ImportedDevice>> ListPorts() {
  std::vector<PortRecord> lost;
  std::vector<PortRecord> kept;
  std::vector<KernelPort> ports;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto read = ReadPortsDiagnosed();
    if (!read) {
      DiagnoseError("failed to get attach information");
      return read.Failure().As(ErrorKind::kFailed);
    }
    ports = std::move(*read);
    kept = ReconcileLocked(ports, lost);
  }
  TellLost(lost);
  std::vector<ImportedDevice> devices;
  for (const auto& record : kept) {
    const KernelPort* port = FindPort(ports, record.port);
    devices.push_back(
        {record.port, port->state, record.vendor, record.product, static_cast<uint8_t>(port->speed), record.busid, record.host});
  }
  return devices;
}

class KernelController : public HostController {
 public:
  bool CanCarryTraffic() const override { return true; }
  platform::Result<int> Plug(platform::SocketHandle box, const std::string& host, const std::string& busid,
                             const usbip::DeviceSummaryHeader& device) override {
    return PlugIntoKernel(box, host, busid, device);
  }
  platform::Error Unplug(std::optional<int> port) override { return attach::Unplug(port.value_or(-1)); }
  platform::Result<std::vector<ImportedDevice>> List() override { return ListPorts(); }
};

}  // namespace

std::unique_ptr<HostController> MakeKernelController() { return std::make_unique<KernelController>(); }

void ConfigurePortRecords(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_recordsFolder = folder.empty() ? kDefaultPortRecordsFolder : folder;
}

}  // namespace attach
