// Command-line options of the service, parsed the way Go's flag package parses them, which the
// front-end and existing shortcuts rely on: -c x, -c=x, --c x, --c=x, -h/-help/--help, exit 2
// on a bad option. No kept library offers exactly these forms and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/peer_account.h"

namespace app {

struct Options {
  std::string configPath = "config.json";
  int64_t port = 17980;
  // Attach wanted devices again after they are lost. Off unless asked for.
  bool reconnect = false;
  // The local group whose members may change devices and settings.
  std::string group = platform::DefaultChangeGroup();
};

struct FlagParse {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  Options options;
  std::string error;  // set for Outcome::kError, without the usage text
};

// args are the arguments after the program name. Parsing stops at the first argument that is not
// an option, or after "--".
FlagParse ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" followed by each option with its type, usage text and default.
std::string UsageText(const std::string& program);

// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and their false forms. Returns false for
// anything else.
bool ParseGoBool(const std::string& text, bool& out);

// Go's strconv.ParseInt with base 0: sign, 0x/0o/0b/0 prefixes and underscores between digits.
// Returns "" on success, else "parse error" or "value out of range", whichever Go's scan meets
// first (an overflow before a stray character or underscore is out of range).
std::string ParseGoInt(const std::string& text, int64_t& out);

}  // namespace app
