// Go-style option parsing.
#include "app/flags.h"

#include <limits>

#include "utils/format_text.h"

namespace app {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits (or follow a base prefix), as Go's literal syntax says.
bool UnderscoresOk(const std::string& digits, bool hasPrefix) {
  char previous = hasPrefix ? '0' : '^';  // a base prefix counts as a digit
  for (char c : digits) {
    if (c == '_') {
      if (previous == '_' || previous == '^') return false;
    } else if (previous == '_' && DigitValue(c) == 99) {
      return false;
    }
    previous = c;
  }
  return previous != '_';
}

std::string SetOption(Options& options, const std::string& name, const std::string& value) {
  if (name == "reconnect") {
    return ParseGoBool(value, options.reconnect) ? "" : utils::FormatText("invalid boolean value %q for -%s: parse error", value, name);
  }
  if (name == "c") {
    options.configPath = value;
    return "";
  }
  const std::string error = ParseGoInt(value, options.port);
  return error.empty() ? "" : utils::FormatText("invalid value %q for flag -%s: %s", value, name, error);
}

}  // namespace

bool ParseGoBool(const std::string& text, bool& out) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      out = true;
      return true;
    }
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      out = false;
      return true;
    }
  }
  return false;
}

std::string ParseGoInt(const std::string& text, int64_t& out) {
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s = s.substr(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : p == 'o' ? 8 : 8;
    prefixed = p == 'x' || p == 'b' || p == 'o';
    s = s.substr(prefixed ? 2 : 1);
  }
  if (s.empty() && prefixed) return "parse error";
  if (!UnderscoresOk(s, prefixed || base == 8)) return "parse error";
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = DigitValue(c);
    if (d >= base) return "parse error";
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    magnitude = magnitude * base + d;
  }
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (overflow || magnitude > limit) return "value out of range";
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return "";
}

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = FlagParse::Outcome::Error;
      result.error = "bad flag syntax: " + arg;
      return result;
    }
    std::string value;
    bool hasValue = false;
    const auto eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "c" && name != "p" && name != "reconnect") {
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::Help;
      } else {
        result.outcome = FlagParse::Outcome::Error;
        result.error = "flag provided but not defined: -" + name;
      }
      return result;
    }
    // A boolean option takes its value only after '=': "-reconnect false" leaves "false" as the
    // first argument that is not an option.
    if (!hasValue && name == "reconnect") {
      value = "true";
      hasValue = true;
    }
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) {
      result.outcome = FlagParse::Outcome::Error;
      result.error = "flag needs an argument: -" + name;
      return result;
    }
    const std::string error = SetOption(result.options, name, value);
    if (!error.empty()) {
      result.outcome = FlagParse::Outcome::Error;
      result.error = error;
      return result;
    }
  }
  return result;
}

std::string UsageText(const std::string& program) {
  const Options defaults;
  return "Usage of " + program + ":\n" +
         "  -c string\n    \tthe config file path (default " + utils::QuoteText(defaults.configPath) + ")\n" +
         "  -p int\n    \tport (default " + std::to_string(defaults.port) + ")\n" +
         "  -reconnect\n    \tattach wanted devices again when they are lost\n";
}

}  // namespace app
