// vhci-emu: stands in for the virtual USB host controller driver on Linux (see PROTOCOL.md).
//   vhci-emu [--socket PATH] [--ports N] [--reply-timeout MS]          the daemon
//   vhci-emu [--socket PATH] get-descriptor PORT [TYPE [LENGTH]]      test request, data in hex
//   vhci-emu [--socket PATH] ports                                    the plugged ports
#include <iostream>
#include <string>
#include <vector>

#include "client.h"
#include "log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace vhci_emu;
  const ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << Usage();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "vhci-emu: " << parsed.error << "\n" << Usage();
    return 2;
  }
  const Options& options = parsed.options;
  const std::string path = options.socketPath.empty() ? DefaultSocketPath() : options.socketPath;
  if (options.command == "get-descriptor") return RunGetDescriptor(path, options.arguments);
  if (options.command == "ports") return RunPorts(path, options.arguments);
  Server server(options.ports, options.replyTimeout);
  const std::string error = server.Run(path);
  if (!error.empty()) {
    Log(error);
    return 1;
  }
  return 0;
}
