// Automatic connection of the devices listed in autoConnectList, once at start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "devices/device_state.h"
#include "devices/attached_port.h"

namespace boxes {

// Told of each device the sweep tried or found attached: attach_device's result (ATTACH_OK when
// a port already has it) and its native code.
using SweepOutcome = std::function<void(const std::string& host, const std::string& busid, int result, int code)>;

// Attaches the device named by entry ("address:busid") unless a port already has it under the
// same host text and bus id. The outcome shows in the service log, and goes to outcome when set.
void autoConnect(devices::DeviceState& devices, const std::vector<devices::AttachedPort>& attached, const std::string& entry,
                 const SweepOutcome& outcome = {});

// Counts the attached ports into portNum, then runs autoConnect for each autoConnectList entry in
// order, pausing after each.
void StartupSweep(devices::DeviceState& devices, const std::vector<std::string>& autoConnectList,
                  std::chrono::milliseconds pause = std::chrono::seconds(1), const SweepOutcome& outcome = {});

}  // namespace boxes
