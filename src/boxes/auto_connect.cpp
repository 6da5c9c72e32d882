// The start-up sweep and automatic connection.
#include "boxes/auto_connect.h"

#include <thread>

#include "utils/text.h"

namespace boxes {

void AutoConnect(attach::DeviceState& devices, const std::vector<attach::ImportedDevice>& attached, const std::string& entry,
                 const SweepReport& report) {
  attach::ReleaseOnExit release(devices.locks.Lock(entry));
  const auto parts = utils::SplitText(entry, ':');
  if (parts.size() != 2) return;  // a bare address, or an IPv6 address: nothing to do
  SweepOutcome outcome{parts[0], parts[1], false, {}};
  for (const auto& device : attached) {
    if (device.host == outcome.host && device.busid == outcome.busid) {
      outcome.alreadyAttached = true;
      return report(outcome);
    }
  }
  // portNum stays as it is: only the attach endpoint raises it, and the USB change handler, whose
  // change events the front-end acts on, compares against that count.
  outcome.failure = devices.operations->Attach(outcome.host, outcome.busid).Failure();
  report(outcome);
}

void StartupSweep(attach::DeviceState& devices, const std::vector<std::string>& autoConnectList, std::chrono::milliseconds pause,
                  const SweepReport& report) {
  // A listing that fails counts as no ports attached.
  const auto listed = devices.operations->List();
  const std::vector<attach::ImportedDevice> attached = listed ? *listed : std::vector<attach::ImportedDevice>{};
  devices.portNum.store(static_cast<int64_t>(attached.size()));
  for (const auto& entry : autoConnectList) {
    AutoConnect(devices, attached, entry, report);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace boxes
