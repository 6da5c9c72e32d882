// vhci-emu's log.
#include "log.h"

#include <cstdio>

namespace vhci_emu {

void Log(const std::string& line) {
  // One write per line, so that lines of a busy daemon never interleave within a line.
  const std::string text = "vhci-emu: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(value));
  return text;
}

}  // namespace vhci_emu
