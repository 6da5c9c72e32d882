// Win32: there is no kernel-side virtual host controller to hand a socket to; the driver is
// always the control device.
#include "platform/kernel_vhci_files.h"

namespace platform {

VhciBackend ChosenVhciBackend() { return VhciBackend::kControlDevice; }

// The Windows driver is looked for at each call, with notes of its own; no hint at start.
bool AnyVhciAvailable() { return true; }

Result<std::string> ReadKernelPortTables() {
  return Error::Reason("read", "vhci_hcd", "no kernel virtual host controller on Windows", ErrorKind::kUnsupported);
}

Error WriteKernelControlFile(const char* name, const std::string&) {
  return Error::Reason("write", name, "no kernel virtual host controller on Windows", ErrorKind::kUnsupported);
}

}  // namespace platform
