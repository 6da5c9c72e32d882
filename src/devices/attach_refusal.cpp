// Refusal texts of an attach.
#include "devices/attach_refusal.h"

#include "utils/format_text.h"

namespace devices {

std::string RefusalMessage(int n, const std::string& busid) {
  switch (n) {
    case 7: return utils::FormatText("already used bus id: %s", busid);
    case 8: return utils::FormatText("non-existent bus id: %s", busid);
    case 9: return "vhci driver is not loaded";
    case 10: return "no available port";
    // A code printed as a float ("failed to attach: 12.000000"): the front-end shows it as it comes.
    default: return utils::FormatText("failed to attach: %.6f", static_cast<double>(n));
  }
}

}  // namespace devices
