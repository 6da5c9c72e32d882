// What the platform layer takes from the environment, read once by the program at start
// (src/app/settings.cpp) and handed down here; until then, the defaults.
#pragma once

#include <string>

namespace platform {

struct PlatformSettings {
  // BRAMBLE_VHCI_SOCKET: the Linux driver emulator's socket. Named, it is the controller, even
  // where the kernel's vhci-hcd is loaded; empty, the kernel's driver when it is there, else the
  // emulator at its default place.
  std::string vhciSocket;
  // XDG_RUNTIME_DIR: where the emulator's socket and the front-end's channel are by default;
  // empty: /tmp.
  std::string runtimeFolder;
};

void ConfigurePlatform(const PlatformSettings& settings);
const PlatformSettings& PlatformConfiguration();

}  // namespace platform
