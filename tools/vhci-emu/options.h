// vhci-emu's command line: the daemon's settings or one client command.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vhci_emu {

struct Options {
  std::string socketPath;                         // empty: the path rule of PROTOCOL.md
  int ports = 8;                                  // daemon: number of ports, 1..127
  std::chrono::milliseconds replyTimeout{10000};  // daemon: wait for a test request's reply
  std::string command;                            // empty: run the daemon
  std::vector<std::string> arguments;             // the command's arguments
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty on success
  bool help = false;
};

// Options first (--socket PATH, --ports N, --reply-timeout MS, -h/--help), then an optional
// command ("get-descriptor" or "ports") and its arguments.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// $BRAMBLE_VHCI_SOCKET, else $XDG_RUNTIME_DIR/bramble-vhci.sock, else /tmp/bramble-vhci.sock; an
// empty variable counts as unset.
std::string DefaultSocketPath();

const char* Usage();

// A decimal or 0x-prefixed hexadecimal integer within [low, high]; false when text is not one.
bool ParseInteger(const std::string& text, long low, long high, long& value);

}  // namespace vhci_emu
