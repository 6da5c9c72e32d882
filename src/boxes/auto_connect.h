// Automatic connection of the devices listed in autoConnectList, once at start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "attach/device_operations.h"
#include "platform/error.h"

namespace boxes {

// How one entry of the sweep ended: attached now (no failure), found attached already, or failed.
struct SweepOutcome {
  std::string host;
  std::string busid;
  bool alreadyAttached = false;
  platform::Error failure;
};
// Told of each device the sweep tried or found attached; it writes the service log's line for it.
using SweepReport = std::function<void(const SweepOutcome& outcome)>;

// Attaches the device named by entry ("address:busid") unless a port already has it under the
// same host text and bus id, and tells report how that went.
void AutoConnect(attach::DeviceState& devices, const std::vector<attach::ImportedDevice>& attached, const std::string& entry,
                 const SweepReport& report);

// Counts the attached ports into portNum, then runs AutoConnect for each autoConnectList entry in
// order, pausing after each.
void StartupSweep(attach::DeviceState& devices, const std::vector<std::string>& autoConnectList, std::chrono::milliseconds pause,
                  const SweepReport& report);

}  // namespace boxes
