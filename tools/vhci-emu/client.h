// vhci-emu's client commands, for tests and the demo: they speak the framed protocol to the daemon.
#pragma once

#include <string>
#include <vector>

namespace vhci_emu {

// get-descriptor PORT [TYPE [LENGTH]]: sends the test request and prints the descriptor bytes of
// the reply in hex on standard output. Returns the exit status: 0, 1 for an error (the driver's
// error number, a failed transfer or no daemon, on standard error), 2 for bad arguments.
int RunGetDescriptor(const std::string& socketPath, const std::vector<std::string>& arguments);

// ports: one line per plugged port on standard output. Exit status as above.
int RunPorts(const std::string& socketPath, const std::vector<std::string>& arguments);

}  // namespace vhci_emu
