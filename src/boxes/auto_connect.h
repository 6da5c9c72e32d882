// Automatic connection of the devices listed in autoConnectList, once at start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "devices/device_state.h"
#include "devices/attached_port.h"

namespace boxes {

// Attaches the device named by entry ("address:busid") unless a port already has it under the
// same host text and bus id. The outcome shows in the service log only.
void autoConnect(devices::DeviceState& devices, const std::vector<devices::AttachedPort>& attached, const std::string& entry);

// Counts the attached ports into portNum, then runs autoConnect for each autoConnectList entry in
// order, pausing after each.
void StartupSweep(devices::DeviceState& devices, const std::vector<std::string>& autoConnectList,
                  std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace boxes
