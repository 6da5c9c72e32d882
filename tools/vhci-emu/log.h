// vhci-emu's log: one line per event on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace vhci_emu {

void Log(const std::string& line);

// "0x2A4000": control codes as the protocol writes them.
std::string Hex32(uint32_t value);

}  // namespace vhci_emu
