// The kernel driver's attach, detach and listing, and the port records file.
#include "native/kernel_driver.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "native/attacher_ended.h"
#include "native/codes.h"
#include "native/diagnostics.h"
#include "native/kernel_ports.h"
#include "native/net.h"
#include "platform/attacher_status.h"
#include "platform/files.h"
#include "platform/vhci_kernel.h"

namespace native {
namespace {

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

std::string RecordsFolder() {
  if (const char* folder = std::getenv("BRAMBLE_RUNTIME_DIR"); folder && *folder) return folder;
  // systemd's RuntimeDirectory=: one or more folders separated by colons.
  if (const char* folder = std::getenv("RUNTIME_DIRECTORY"); folder && *folder) {
    const std::string folders(folder);
    return folders.substr(0, folders.find(':'));
  }
  return "/run/bramble";
}

std::string RecordsPath() { return RecordsFolder() + "/ports"; }

std::vector<PortRecord> LoadRecords() {
  std::ifstream in(RecordsPath(), std::ios::binary);
  if (!in) return {};
  std::string text(kRecordsLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kRecordsLimit) {
    LogError(Format("%s: longer than %zu bytes: not read\n", RecordsPath().c_str(), kRecordsLimit));
    return {};
  }
  return DecodeRecords(text);
}

void SaveRecords(const std::vector<PortRecord>& records) {
  std::error_code ignored;
  std::filesystem::create_directories(RecordsFolder(), ignored);
  if (const platform::Error error = platform::ReplaceFileContents(RecordsPath(), EncodeRecords(records))) {
    LogError(Format("failed to keep the port records: %s\n", error.Text().c_str()));
  }
}

platform::Result<std::vector<KernelPort>> ReadPorts() {
  auto tables = platform::ReadKernelPortTables();
  if (!tables) return tables.Failure();
  return ParsePortTables(*tables);
}

// The port tables into ports; false, with the failure logged, when they cannot be read.
bool ReadPortsLogged(std::vector<KernelPort>& ports) {
  auto read = ReadPorts();
  if (!read) {
    LogError(Format("%s\n", read.Failure().Text().c_str()));
    return false;
  }
  ports = std::move(*read);
  return true;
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

int CodeOfWriteError(const platform::Error& error) {
  return error.Code() == EACCES || error.Code() == EPERM ? ERR_ACCESS : ERR_GENERAL;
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
    LogInfo(Format("port %d of %s/%s was freed by the kernel\n", record.port, record.host.c_str(), record.busid.c_str()));
    TellAttacherEnded({record.host, record.busid, record.port, static_cast<int>(platform::AttacherStatus::kPortFreed)});
  }
}

// Writes "PORT SOCKFD DEVID SPEED" to attach, taking the next free port while another writer wins
// the one chosen (EBUSY). Returns the port or a native error code.
int WriteAttach(platform::SocketHandle socket, uint32_t devid, int speed) {
  std::set<int> tried;
  for (;;) {
    std::vector<KernelPort> ports;
    if (!ReadPortsLogged(ports)) return ERR_DRIVER;
    const auto port = FreePortFor(ports, speed, tried);
    if (!port) {
      LogInfo("no free port\n");
      return ERR_PORTFULL;
    }
    const platform::Error error =
        platform::WriteKernelControlFile("attach", Format("%d %lld %u %d", *port, static_cast<long long>(socket), devid, speed));
    if (!error) return *port;
    LogError(Format("%s\n", error.Text().c_str()));
    if (error.Code() != EBUSY) return CodeOfWriteError(error);
    tried.insert(*port);
  }
}

}  // namespace

int PlugIntoKernel(platform::SocketHandle socket, const char* host, const char* busid,
                   const usbip::USBIPDeviceSummaryHeader& device) {
  const int speed = SpeedToWrite(device.Speed);
  if (speed == 0) {
    LogError(Format("no port takes a device of speed %u\n", device.Speed));
    return ERR_GENERAL;
  }
  const uint32_t devid = usbip::DeviceId(device);
  // The socket already has what the attacher would have given it at connect time (TCP_NODELAY and
  // the keep-alive settings); the kernel sets no option of its own. BRAMBLE_KERNEL_NODELAY=0 hands
  // it over without TCP_NODELAY, for measuring what that option is worth.
  if (const char* nodelay = std::getenv("BRAMBLE_KERNEL_NODELAY"); nodelay && std::string(nodelay) == "0") clear_nodelay(socket);
  const int port = WriteAttach(socket, devid, speed);
  if (port < 0) return port;
  const int state = WaitForPort(port, kAddressWait, [](int state) { return state != kPortUnaddressed; });
  if (state != kPortInUse) {
    if (state == kPortUnaddressed) {
      LogError(
          Format("port %d: the device has no address after %d s: detaching it\n", port, static_cast<int>(kAddressWait.count())));
      UnplugKernelPort(port);
    } else {
      LogError(Format("port %d: the kernel freed the port before the device had an address\n", port));
    }
    return ERR_GENERAL;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<PortRecord> records = LoadRecords();
  records.push_back({port, host, busid, devid, static_cast<int>(device.Speed), device.IdVendor, device.IdProduct,
                     static_cast<int64_t>(std::time(nullptr))});
  SaveRecords(records);
  return port;
}

int UnplugKernelPort(int port) {
  std::vector<int> targets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<KernelPort> ports;
    if (!ReadPortsLogged(ports)) return ERR_DRIVER;
    if (port >= 0 && !FindPort(ports, port)) return ERR_INVARG;
    if (port >= 0) {
      targets.push_back(port);
    } else {
      std::vector<PortRecord> lost;
      for (const auto& record : ReconcileLocked(ports, lost)) targets.push_back(record.port);
    }
    g_unplugging.insert(targets.begin(), targets.end());
  }
  int result = 0;
  for (const int target : targets) {
    // EINVAL: the port is free already (the kernel freed it, or another unplug did), which is
    // what was asked.
    const platform::Error error = platform::WriteKernelControlFile("detach", std::to_string(target));
    if (error && error.Code() != EINVAL) {
      LogError(Format("%s\n", error.Text().c_str()));
      result = ERR_GENERAL;
      continue;
    }
    // An attach of the same device right after must find the box's connection closed and the port free.
    if (WaitForPort(target, kFreeWait, [](int state) { return state == kPortFree; }) != kPortFree) {
      LogError(Format("port %d: still in use %d s after the detach\n", target, static_cast<int>(kFreeWait.count())));
      result = ERR_GENERAL;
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

int ListKernelPorts(std::vector<ImportedDevice>& devices) {
  std::vector<PortRecord> lost;
  std::vector<PortRecord> kept;
  std::vector<KernelPort> ports;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!ReadPortsLogged(ports)) return ERR_DRIVER;
    kept = ReconcileLocked(ports, lost);
  }
  TellLost(lost);
  for (const auto& record : kept) {
    const KernelPort* port = FindPort(ports, record.port);
    devices.push_back({record.port, static_cast<uint32_t>(port->state), record.vendor, record.product,
                       static_cast<uint8_t>(port->speed), record.busid, record.host});
  }
  return 0;
}

}  // namespace native
