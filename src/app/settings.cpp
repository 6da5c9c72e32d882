// The service's settings from its options and environment.
#include "app/settings.h"

#include <cstdlib>

#include "api/services.h"
#include "attach/host_controller.h"

namespace app {
namespace {

// Keep-alive time for box connections with -reconnect: a silent loss shows within about 30 s of the
// last sign of the box, whether the connection was idle or data was on its way.
constexpr uint32_t kReconnectKeepaliveSeconds = 30;
constexpr uint32_t kReconnectUnacknowledgedSeconds = 30;

// The variable's text; empty when it is unset or empty.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsSet(const char* name) { return std::getenv(name) != nullptr; }

// KEEPALIVE_TIMEOUT sets keep-alive; a device kept attached (-reconnect) must have its loss noticed
// even on a network that falls silent, so box connections then use keep-alive as if it were 30,
// unless it is set.
attach::BoxConnectionSettings BoxConnections(bool reconnect) {
  attach::BoxConnectionSettings settings;
  if (IsSet("KEEPALIVE_TIMEOUT")) settings.keepaliveSetting = attach::KeepaliveSeconds(std::getenv("KEEPALIVE_TIMEOUT"));
  if (reconnect) {
    settings.unsetKeepalive = kReconnectKeepaliveSeconds;
    settings.unacknowledgedLimit = kReconnectUnacknowledgedSeconds;
  }
  settings.kernelNodelay = Variable("BRAMBLE_KERNEL_NODELAY") != "0";
  return settings;
}

std::string PortRecordsFolder() {
  if (const std::string folder = Variable("BRAMBLE_RUNTIME_DIR"); !folder.empty()) return folder;
  // systemd's RuntimeDirectory=: one or more folders separated by colons.
  const std::string folders = Variable("RUNTIME_DIRECTORY");
  return folders.substr(0, folders.find(':'));
}

}  // namespace

ServiceSettings ReadSettings(const Options& options) {
  ServiceSettings settings;
  settings.options = options;
  settings.boxPassword = IsSet("BRAMBLE_BOX_PASSWORD") ? Variable("BRAMBLE_BOX_PASSWORD") : api::kDefaultBoxPassword;
  settings.identifyCallers = Variable("BRAMBLE_IDENTIFY_CALLERS") != "0";
  settings.sentryDsn = Variable("SENTRY_DSN");
  settings.boxConnections = BoxConnections(options.reconnect);
  settings.platform.vhciSocket = Variable("BRAMBLE_VHCI_SOCKET");
  settings.platform.runtimeFolder = Variable("XDG_RUNTIME_DIR");
  settings.portRecordsFolder = PortRecordsFolder();
  return settings;
}

void HandDown(const ServiceSettings& settings) {
  platform::ConfigurePlatform(settings.platform);
  attach::ConfigureBoxConnections(settings.boxConnections);
  attach::ConfigurePortRecords(settings.portRecordsFolder);
}

}  // namespace app
