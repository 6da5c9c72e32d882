// The start-up sweep and automatic connection.
#include "boxes/auto_connect.h"

#include <thread>

#include "devices/connected_ports.h"
#include "logging/logger.h"
#include "native/native.h"
#include "utils/text.h"

namespace boxes {
void autoConnect(devices::DeviceState& devices, const std::vector<devices::AttachedPort>& attached, const std::string& entry,
                 const SweepOutcome& outcome) {
  devices::ReleaseOnExit release(devices.locks.Lock(entry));
  const auto parts = utils::SplitText(entry, ':');
  if (parts.size() != 2) return;  // a bare address, or an IPv6 address: nothing to do
  const std::string& ip = parts[0];
  const std::string& busid = parts[1];
  const std::string key = devices::DeviceKey(ip, busid);
  for (const auto& port : attached) {
    if (devices::DeviceKey(port.Host, port.Busid) == key) {
      logging::Infof("auto connect fail, had connected, IP:%s busid: %s", ip, busid);
      if (outcome) outcome(ip, busid, ATTACH_OK, 0);
      return;
    }
  }
  int code = 0;
  const int result = devices.native.attach_device(ip.c_str(), busid.c_str(), nullptr, &code, 1);
  if (outcome) outcome(ip, busid, result, code);
  if (result != ATTACH_OK) {
    logging::Infof("auto connect fail IP:%s errCode: %d, rhportCode: %d", ip, result, code);
    return;
  }
  // portNum stays as it is: only the attach endpoint raises it, and the USB change handler, whose
  // change events the front-end acts on, compares against that count.
  logging::Infof("auto connect success, IP:%s", ip);
}

void StartupSweep(devices::DeviceState& devices, const std::vector<std::string>& autoConnectList, std::chrono::milliseconds pause,
                  const SweepOutcome& outcome) {
  const std::vector<devices::AttachedPort> attached = devices::ListAttachedPorts(devices.native).second;
  devices.portNum.store(static_cast<int64_t>(attached.size()));
  for (const auto& entry : autoConnectList) {
    autoConnect(devices, attached, entry, outcome);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace boxes
