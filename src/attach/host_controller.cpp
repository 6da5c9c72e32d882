// The choice of host controller.
#include "attach/host_controller.h"

#include "platform/kernel_vhci_files.h"

namespace attach {

std::unique_ptr<HostController> ChooseHostController() {
  if (platform::ChosenVhciBackend() == platform::VhciBackend::kKernel) {
    if (auto kernel = MakeKernelController()) return kernel;
  }
  return MakeControlDeviceController();
}

}  // namespace attach
