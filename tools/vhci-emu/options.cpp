// vhci-emu's command line.
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace vhci_emu {

const char* Usage() {
  return "usage: vhci-emu [--socket PATH] [--ports N] [--reply-timeout MS]\n"
         "       vhci-emu [--socket PATH] get-descriptor PORT [TYPE [LENGTH]]\n"
         "       vhci-emu [--socket PATH] ports\n";
}

std::string DefaultSocketPath() {
  if (const char* path = std::getenv("BRAMBLE_VHCI_SOCKET"); path && *path) return path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/bramble-vhci.sock";
  }
  return "/tmp/bramble-vhci.sock";
}

// Writes value only on success, so a caller's default survives a failure. The number must take up
// the whole text: "12x" stops strtol at the x and is refused.
bool ParseInteger(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtol with base 0 would read a leading 0 as octal; these numbers are never octal.
  const char* start = text.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtol reports overflow through errno and does not reset it on success, so an old value must
  // be cleared first.
  errno = 0;
  const long parsed = std::strtol(start, &end, hex ? 16 : 10);
  if (errno != 0 || end == start || *end != '\0' || parsed < low || parsed > high) return false;
  // strtol accepts a sign after the stripped prefix, which would let 0x-5 through as -5.
  if (hex && (*start == '-' || *start == '+')) return false;
  value = parsed;
  return true;
}

namespace {

// Takes the value of the option at args[i]; advances i past it.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& value) {
  // The next word is taken even if it starts with a dash: "--socket --ports" gives the path
  // "--ports".
  if (i + 1 >= args.size()) return false;
  value = args[++i];
  return true;
}

// Returns an error text, empty on success. name refers to the element itself, so it still names
// the option after TakeValue moves i. Other names would pass silently here; ParseOptions refuses
// them first.
std::string ParseOption(const std::vector<std::string>& args, size_t& i, Options& options) {
  const std::string& name = args[i];
  std::string value;
  if (!TakeValue(args, i, value)) return name + ": missing value";
  long number = 0;
  if (name == "--socket") {
    if (value.empty()) return "--socket: empty path";
    options.socketPath = value;
  } else if (name == "--ports") {
    if (!ParseInteger(value, 1, 127, number)) return "--ports: not a number from 1 to 127: " + value;
    options.ports = static_cast<int>(number);
  } else if (name == "--reply-timeout") {
    if (!ParseInteger(value, 1, 3600000, number)) return "--reply-timeout: not a number of milliseconds: " + value;
    options.replyTimeout = std::chrono::milliseconds(number);
  }
  return "";
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  size_t i = 0;
  // Stops at the first word without a leading dash, so the -1 in "get-descriptor -1" stays an
  // argument. ParseOption leaves i on the value and ++i steps over it: with "--ports 4 ports", i
  // goes 0, 1, 2 and finds the command.
  for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      // Help wins over whatever follows it, but an error in an earlier option is returned first.
      parsed.help = true;
      return parsed;
    }
    if (args[i] != "--socket" && args[i] != "--ports" && args[i] != "--reply-timeout") {
      parsed.error = "unknown option: " + args[i];
      return parsed;
    }
    parsed.error = ParseOption(args, i, parsed.options);
    if (!parsed.error.empty()) return parsed;
  }
  if (i < args.size()) {
    parsed.options.command = args[i];
    parsed.options.arguments.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  }
  const std::string& command = parsed.options.command;
  if (!command.empty() && command != "get-descriptor" && command != "ports") {
    parsed.error = "unknown command: " + command;
  }
  return parsed;
}

}  // namespace vhci_emu
