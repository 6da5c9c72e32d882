// The start-up sweep and automatic connection.
#include "boxes/auto_connect.h"

#include <thread>

#include "boxes/connected_ports.h"
#include "utils/go_format.h"
#include "utils/logger.h"

namespace boxes {
namespace {

std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

void autoConnect(api::Services& services, const std::vector<UsbPorts>& attached, const std::string& entry) {
  api::ReleaseOnExit release(services.locks.Lock(entry));
  const auto parts = SplitAtColons(entry);
  if (parts.size() != 2) return;  // a bare address, or an IPv6 address: nothing to do
  const std::string& ip = parts[0];
  const std::string& busid = parts[1];
  const std::string key = utils::GoFormat("%s:%s", ip, busid);
  for (const auto& port : attached) {
    if (utils::GoFormat("%s:%s", port.Host, port.Busid) == key) {
      utils::Infof("auto connect fail, had connected, IP:%s busid: %s", ip, busid);
      return;
    }
  }
  int code = 0;
  const int result = services.native.attach_device(ip.c_str(), busid.c_str(), nullptr, &code, 1);
  if (result != 0) {
    utils::Infof("auto connect fail IP:%s errCode: %d, rhportCode: %d", ip, result, code);
    return;
  }
  utils::Infof("auto connect success, IP:%s", ip);
}

void StartupSweep(api::Services& services, std::chrono::milliseconds pause) {
  const std::vector<UsbPorts> attached = getConnectedPort(services.native).second;
  services.portNum.store(static_cast<int64_t>(attached.size()));
  const auto entries = services.config.Snapshot().autoConnectList.value_or(std::vector<std::string>{});
  for (const auto& entry : entries) {
    autoConnect(services, attached, entry);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace boxes
