// Refusal codes and texts of an attach.
#include "devices/attach_refusal.h"

#include "utils/format_text.h"

namespace devices {
namespace {

constexpr int kRefusalBase = 1000;

}  // namespace

int RefusalCodeFor(int nativeCode) { return kRefusalBase + (nativeCode < 0 ? -nativeCode : nativeCode); }

std::string RefusalMessage(int refusalCode, const std::string& busid) {
  switch (static_cast<RefusalCode>(refusalCode)) {
    case RefusalCode::kInUse:
      return utils::FormatText("already used bus id: %s", busid);
    case RefusalCode::kNoSuchBusId:
      return utils::FormatText("non-existent bus id: %s", busid);
    case RefusalCode::kNoDriver:
      return "vhci driver is not loaded";
    case RefusalCode::kNoFreePort:
      return "no available port";
  }
  // The native code printed as a float ("failed to attach: 12.000000"): the front-end shows it as
  // it comes.
  return utils::FormatText("failed to attach: %.6f", static_cast<double>(refusalCode - kRefusalBase));
}

}  // namespace devices
