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

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: an underscore stands only between digits, or between a base prefix and a
// digit.
bool UnderscoresOk(const std::string& s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

enum class IntScan { kOk, kSyntax, kRange };

// Go's strconv.ParseUint(s, 0, 64), step for step, because the order decides the message: the
// digits are read in turn and the first one outside the base, or the first overflow of 64 bits,
// ends the scan with its error; underscores are judged only after a scan that went through. So
// "99999999999999999999x" is out of range, while "9223372036854775808x" is a syntax error.
IntScan ScanGoUint(const std::string& s, uint64_t& out) {
  if (s.empty()) return IntScan::kSyntax;
  int base = 10;
  size_t i = 0;
  if (s[0] == '0') {
    const char prefix = s.size() >= 3 ? Lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    i = prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1;
  }
  bool underscores = false;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(s[i]);
    if (d >= base) return IntScan::kSyntax;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return IntScan::kRange;
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(s)) return IntScan::kSyntax;
  out = n;
  return IntScan::kOk;
}

std::string SetOption(Options& options, const std::string& name, const std::string& value) {
  if (name == "reconnect") {
    return ParseGoBool(value, options.reconnect)
               ? ""
               : utils::FormatText("invalid boolean value %q for -%s: parse error", value, name);
  }
  if (name == "c") {
    options.configPath = value;
    return "";
  }
  if (name == "group") {
    options.group = value;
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
  const bool negative = !text.empty() && text[0] == '-';
  const bool hasSign = !text.empty() && (text[0] == '+' || negative);
  uint64_t magnitude = 0;
  const IntScan scan = ScanGoUint(text.substr(hasSign ? 1 : 0), magnitude);
  if (scan == IntScan::kSyntax) return "parse error";
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (scan == IntScan::kRange || magnitude > limit) return "value out of range";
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
      result.outcome = FlagParse::Outcome::kError;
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
    if (name != "c" && name != "group" && name != "p" && name != "reconnect") {
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::kHelp;
      } else {
        result.outcome = FlagParse::Outcome::kError;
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
      result.outcome = FlagParse::Outcome::kError;
      result.error = "flag needs an argument: -" + name;
      return result;
    }
    const std::string error = SetOption(result.options, name, value);
    if (!error.empty()) {
      result.outcome = FlagParse::Outcome::kError;
      result.error = error;
      return result;
    }
  }
  return result;
}

std::string UsageText(const std::string& program) {
  const Options defaults;
  // Go leaves out the default of a string option that is empty.
  const std::string groupDefault = defaults.group.empty() ? "" : " (default " + utils::QuoteText(defaults.group) + ")";
  return "Usage of " + program + ":\n" + "  -c string\n    \tthe config file path (default " +
         utils::QuoteText(defaults.configPath) + ")\n" +
         "  -group string\n    \tthe local group whose members may change devices and settings" + groupDefault + "\n" +
         "  -p int\n    \tport (default " + std::to_string(defaults.port) + ")\n" +
         "  -reconnect\n    \tattach wanted devices again when they are lost\n";
}

}  // namespace app
