// The control device's requests, and the host controller behind it: the Windows driver, or the
// Linux driver emulator.
#pragma once

#include <vector>

#include "attach/control_device_codec.h"
#include "platform/control_device.h"
#include "platform/error.h"

namespace attach {

// The requests; each failure is a diagnostic. Plug: kNoFreePort (driver error 38) or kFailed.
platform::Error PlugRecord(const platform::DriverHandle& handle, PluginRecord& record);
// kNotFound (driver error 2), kBadArgument (error 87) or kFailed.
platform::Error UnplugPort(const platform::DriverHandle& handle, int port);
// kFailed.
platform::Result<std::vector<ImportedDevice>> ReadPortRecords(const platform::DriverHandle& handle);

// A failed step of the attacher's launch as a diagnostic: "failed to <call>: 0x<code>", without
// the code where the system gave none.
void DiagnoseLaunchStep(const platform::Error& error);

}  // namespace attach
