// Windows: no kernel driver takes a box connection; the control device is the only controller.
#include "attach/host_controller.h"

namespace attach {

std::unique_ptr<HostController> MakeKernelController() { return nullptr; }

void ConfigurePortRecords(const std::string&) {}

}  // namespace attach
