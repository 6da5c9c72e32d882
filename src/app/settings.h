// Everything the service takes from its options and its environment, read once at start and
// handed down to the layers that use it.
#pragma once

#include <string>

#include "app/flags.h"
#include "attach/box_connection.h"
#include "platform/settings.h"

namespace app {

struct ServiceSettings {
  Options options;
  std::string boxPassword;                       // BRAMBLE_BOX_PASSWORD, else the default; never logged
  bool identifyCallers = true;                   // BRAMBLE_IDENTIFY_CALLERS=0: every caller unknown (a benchmark's switch)
  std::string sentryDsn;                         // SENTRY_DSN: error reporting, off when empty
  attach::BoxConnectionSettings boxConnections;  // KEEPALIVE_TIMEOUT, BRAMBLE_KERNEL_NODELAY, -reconnect
  platform::PlatformSettings platform;           // BRAMBLE_VHCI_SOCKET, XDG_RUNTIME_DIR
  std::string portRecordsFolder;                 // BRAMBLE_RUNTIME_DIR, else systemd's RUNTIME_DIRECTORY
};

// Reads the environment once, beside the parsed options.
ServiceSettings ReadSettings(const Options& options);

// Hands the settings of the lower layers down to them: the platform's places, the box
// connections' options and the kernel driver's port records.
void HandDown(const ServiceSettings& settings);

}  // namespace app
