// Go-style options -c, -group, -p and -reconnect.
#include "app/flags.h"

#include <gtest/gtest.h>

using app::FlagParse;
using app::ParseFlags;

// Checks command-line parsing with tables that pair an argument list with the options or the exact
// error text it must give. ParseFlags answers with an outcome of run, help or error, and the
// options are compared only once the outcome is known to be kRun. The last test calls ParseGoInt
// directly, for the finer points of the number syntax that -p shows as well.
TEST(Flags, AcceptsEveryGoForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int64_t port;
  };
  // Each row states both options, so it also proves that the one not named keeps its default. In
  // the row {"-c", "-p"} the second argument is used up as the path, hence the port stays 17980.
  // The base prefix counts in numbers: 0x50 is 5 * 16 = 80, and the leading zero makes 010 octal,
  // which is 8. An empty value as in "-c=" replaces the default instead of falling back to it.
  const Case cases[] = {
      {{}, "config.json", 17980},
      {{"-c", "a.json"}, "a.json", 17980},
      {{"-c=a.json"}, "a.json", 17980},
      {{"--c", "a.json"}, "a.json", 17980},
      {{"--c=a.json", "--p=81"}, "a.json", 81},
      {{"-p", "0x50"}, "config.json", 80},
      {{"-p=1_000"}, "config.json", 1000},
      {{"-p", "010"}, "config.json", 8},
      {{"-c", "-p"}, "-p", 17980},                  // a value may start with a dash
      {{"-c=x=y"}, "x=y", 17980},                   // only the first '=' splits
      {{"-p", "1", "-p", "2"}, "config.json", 2},   // the last one wins
      {{"rest", "-p", "1"}, "config.json", 17980},  // parsing stops at the first non-option
      {{"--", "-p", "1"}, "config.json", 17980},
      {{"-c="}, "", 17980},
  };
  for (const auto& c : cases) {
    const FlagParse parsed = ParseFlags(c.args);
    // ASSERT leaves the test at the first row that does not parse, since its options would say
    // nothing; the parser's own error is printed with it.
    ASSERT_EQ(parsed.outcome, FlagParse::Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.configPath, c.config);
    EXPECT_EQ(parsed.options.port, c.port);
  }
}

TEST(Flags, GroupNamesTheGroupThatMayChange) {
  struct Case {
    std::vector<std::string> args;
    std::string group;
  };
  // The default comes from the platform call because it differs between systems. "-group=" must
  // give an empty name, not that default: a given empty value is distinct from an absent option.
  const Case cases[] = {
      {{}, platform::DefaultChangeGroup()},
      {{"-group", "lab"}, "lab"},
      {{"--group=lab", "-p", "5"}, "lab"},
      {{"-group="}, ""},
  };
  for (const auto& c : cases) {
    const FlagParse parsed = ParseFlags(c.args);
    ASSERT_EQ(parsed.outcome, FlagParse::Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.group, c.group);
  }
  // With no argument left to take as the value, the option is an error and does not fall back to
  // the default group.
  EXPECT_EQ(ParseFlags({"-group"}).error, "flag needs an argument: -group");
}

// The same forms as Go's flag package with a Bool option: compared with a Go program's answers.
TEST(Flags, ReconnectIsABooleanOption) {
  struct Case {
    std::vector<std::string> args;
    bool reconnect;
    int64_t port;
  };
  // A boolean option takes a value only after '='. In the last row "-reconnect" is therefore
  // already true when "false" ends the parsing, and "-p 5" behind it is not read: the port stays
  // 17980. A repeated option follows its last value, so "-reconnect=False" undoes the one before
  // it.
  const Case cases[] = {
      {{}, false, 17980},
      {{"-reconnect"}, true, 17980},
      {{"--reconnect"}, true, 17980},
      {{"-reconnect=true"}, true, 17980},
      {{"-reconnect=T"}, true, 17980},
      {{"--reconnect=1", "-p", "5"}, true, 5},
      {{"-reconnect", "-reconnect=False"}, false, 17980},
      {{"-reconnect=0"}, false, 17980},
      {{"-reconnect", "false", "-p", "5"}, true, 17980},  // "false" is the first non-option
  };
  for (const auto& c : cases) {
    const FlagParse parsed = ParseFlags(c.args);
    ASSERT_EQ(parsed.outcome, FlagParse::Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.reconnect, c.reconnect) << c.args.size();
    EXPECT_EQ(parsed.options.port, c.port);
  }
}

TEST(Flags, HelpOptionsAskForUsage) {
  // Help is an outcome of its own, apart from kError, so a caller can tell a request for usage
  // from a mistake.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(ParseFlags({arg}).outcome, FlagParse::Outcome::kHelp) << arg;
  }
}

TEST(Flags, ErrorsCarryGoTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The texts name the option with one dash and without its value, however it was typed:
  // "--verbose=1" is reported as -verbose. Bad syntax is told from an unknown name: "---c" leaves
  // a name that starts with a dash, and "-=x" leaves none. Twenty nines exceed 64 bits before the
  // trailing "x" is reached, so the range error comes first.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -p: value out of range"},
      {{"-p", "99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -p: value out of range"},
      {{"-p", "99999999999999999999_"}, "invalid value \"99999999999999999999_\" for flag -p: value out of range"},
      {{"-p", "1_99999999999999999999_"}, "invalid value \"1_99999999999999999999_\" for flag -p: value out of range"},
      {{"-p", ""}, "invalid value \"\" for flag -p: parse error"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-reconnect=yes"}, "invalid boolean value \"yes\" for -reconnect: parse error"},
      {{"-reconnect="}, "invalid boolean value \"\" for -reconnect: parse error"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const FlagParse parsed = ParseFlags(c.args);
    EXPECT_EQ(parsed.outcome, FlagParse::Outcome::kError) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

// Go leaves out the default of a string option that is empty: Windows names no group by default.
TEST(Flags, UsageListsEachOptionWithItsDefault) {
  const std::string group = platform::DefaultChangeGroup();
  // The text is compared whole, so the order of the options and the tab before each description
  // count too. The boolean option shows neither a type word nor a default.
  EXPECT_EQ(app::UsageText("svc"),
            "Usage of svc:\n"
            "  -c string\n    \tthe config file path (default \"config.json\")\n"
            "  -group string\n    \tthe local group whose members may change devices and settings" +
                (group.empty() ? "" : " (default \"" + group + "\")") +
                "\n"
                "  -p int\n    \tport (default 17980)\n"
                "  -reconnect\n    \tattach wanted devices again when they are lost\n");
}

TEST(Flags, GoIntegerSyntax) {
  struct Case {
    std::string text;
    std::string error;
    int64_t value;
  };
  // An underscore may stand between digits or right after a base prefix, where a leading 0 counts
  // as the octal prefix: 0_7 is 7 and 0x_1f is 31. Two bounds apply. 9223372036854775808 is 2^63,
  // too large for the signed result but not for 64 unsigned bits, so alone it is out of range
  // while a trailing "x" makes it a parse error. 0x10000000000000000 is 2^64 and overflows before
  // its "x" is seen. In 08999... the 8 is no octal digit, so reading ends before it can overflow.
  const Case cases[] = {
      {"-12", "", -12},
      {"+7", "", 7},
      {"0b101", "", 5},
      {"0o17", "", 15},
      {"0X1f", "", 31},
      {"0_7", "", 7},
      {"1__0", "parse error", 0},
      {"_1", "parse error", 0},
      {"1_", "parse error", 0},
      {"0x", "parse error", 0},
      {"08", "parse error", 0},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775808", "value out of range", 0},
      // Go reads the digits in order and stops at the first overflow of 64 bits, before it judges
      // later characters and underscores; below that bound the stray character decides.
      {"99999999999999999999x", "value out of range", 0},
      {"99999999999999999999_", "value out of range", 0},
      {"1_99999999999999999999_", "value out of range", 0},
      {"-99999999999999999999x", "value out of range", 0},
      {"0x10000000000000000x", "value out of range", 0},
      {"077777777777777777777777x", "value out of range", 0},
      {"9223372036854775808x", "parse error", 0},
      {"9223372036854775808_", "parse error", 0},
      {"0xFFFFFFFFFFFFFFFFx", "parse error", 0},
      {"1x99999999999999999999", "parse error", 0},
      {"0899999999999999999999999x", "parse error", 0},
      {"-9223372036854775809", "value out of range", 0},
      {"0x_1f", "", 31},
      {"-0x_1", "", -1},
      {"0_x1", "parse error", 0},
      {"0_", "parse error", 0},
      {"0b_", "parse error", 0},
      {"+_1", "parse error", 0},
      {"1_2_", "parse error", 0},
      {"-", "parse error", 0},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(app::ParseGoInt(c.text, value), c.error) << c.text;
    // The value is compared only for accepted texts; the 0 in the error rows is a filler and
    // promises nothing about what a failed call leaves behind.
    if (c.error.empty()) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}
