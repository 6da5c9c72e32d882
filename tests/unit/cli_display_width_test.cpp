// Display widths of the command-line client's table cells, and glibc's wcwidth() as the reference
// over every code point.
#include "cli/display_width.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#ifndef _WIN32
#include <wchar.h>
#endif

using cli::CodePointWidth;
using cli::Printable;
using cli::TextWidth;
using cli::Truncate;

TEST(DisplayWidth, CodePoints) {
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},
      {U' ', 1},
      {0x00E9, 1},
      {0x4E2D, 2} /* 中 */,
      {0xFF21, 2} /* fullwidth A */,
      {0x0301, 0} /* combining acute */,
      {0x200B, 0} /* zero width space */,
      {0x00AD, 1} /* soft hyphen */,
      {0x1160, 0} /* Hangul medial vowel */,
      {0x0600, 1} /* prepended concatenation mark */,
      {0x1F600, 2} /* emoji */,
      {0x4DC0, 2} /* Yijing hexagram */,
      {0xE000, 1} /* private use */,
      {0x0000, 0},
      {0x0007, -1},
      {0x001B, -1},
      {0x007F, -1},
      {0x0085, -1},
      {0x2028, -1},
      {0xD800, -1},
      {0x0378, -1} /* unassigned */,
      {0x10FFFF, -1},
  };
  for (const auto& [c, width] : cases) EXPECT_EQ(CodePointWidth(c), width) << std::hex << static_cast<unsigned>(c);
}

TEST(DisplayWidth, TextsAreMadePrintableAndMeasured) {
  const std::string replacement = "\xEF\xBF\xBD";
  // (text, printable, width)
  const std::tuple<std::string, std::string, int> cases[] = {
      {"Cruzer Blade", "Cruzer Blade", 12},
      {"\xE4\xB8\xAD\xE6\x96\x87 disk", "\xE4\xB8\xAD\xE6\x96\x87 disk", 9},
      {"e\xCC\x81", "e\xCC\x81", 1},
      {"red\x1B[31m", "red" + replacement + "[31m", 8},
      {"a\nb", "a" + replacement + "b", 3},
      {"bad \xFF byte", "bad " + replacement + " byte", 10},
      {"\xC0\x80", replacement + replacement, 2},                    // overlong NUL
      {"\xED\xA0\x80", replacement + replacement + replacement, 3},  // a surrogate's bytes
      {"cut \xE4\xB8", "cut " + replacement + replacement, 6},
  };
  for (const auto& [text, printable, width] : cases) {
    EXPECT_EQ(Printable(text), printable) << text;
    EXPECT_EQ(TextWidth(Printable(text)), width) << text;
  }
}

TEST(DisplayWidth, TruncateEndsInAnEllipsisWithinTheWidth) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // (text, width, result)
  const std::tuple<std::string, int, std::string> cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd" + ellipsis},
      {"abcdef", 1, ellipsis},
      {"abcdef", 0, ""},
      // 中文名称 is 8 columns: a wide character that would straddle the limit is left out whole.
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE7\xA7\xB0", 6, "\xE4\xB8\xAD\xE6\x96\x87" + ellipsis},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE7\xA7\xB0", 5, "\xE4\xB8\xAD\xE6\x96\x87" + ellipsis},
      {"e\xCC\x81tude", 3, "e\xCC\x81t" + ellipsis},
  };
  for (const auto& [text, width, result] : cases) {
    EXPECT_EQ(Truncate(text, width), result) << text << " " << width;
    EXPECT_LE(TextWidth(Truncate(text, width)), width);
  }
}

#ifndef _WIN32
namespace {

// Debian 12's glibc (2.36) carries the Unicode 14.0 database; the table is generated from the
// unicode-data package's Unicode 15.0. The only differences allowed are code points that Unicode
// assigned after 14.0: unassigned to glibc, so its wcwidth() gives -1 for them.
constexpr int kGlibcUnicodeMajor = 14;

std::vector<bool> AssignedAfterGlibc() {
  std::vector<bool> late(0x110000, false);
  std::ifstream file("/usr/share/unicode/DerivedAge.txt");
  EXPECT_TRUE(file.good()) << "unicode-data is not installed";
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    const size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    if (std::stoi(line.substr(semicolon + 1)) <= kGlibcUnicodeMajor) continue;
    const std::string span = line.substr(0, semicolon);
    const size_t dots = span.find("..");
    const unsigned long first = std::stoul(span.substr(0, dots), nullptr, 16);
    const unsigned long last = dots == std::string::npos ? first : std::stoul(span.substr(dots + 2), nullptr, 16);
    for (unsigned long c = first; c <= last; ++c) late[c] = true;
  }
  return late;
}

}  // namespace

TEST(DisplayWidth, AgreesWithGlibcWcwidthOverEveryCodePoint) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const std::vector<bool> late = AssignedAfterGlibc();
  int allowed = 0;
  std::ostringstream differences;
  int differing = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const int reference = wcwidth(static_cast<wchar_t>(c));
    const int ours = CodePointWidth(c);
    if (reference == ours) continue;
    if (reference == -1 && late[c]) {
      ++allowed;
      continue;
    }
    if (++differing <= 20)
      differences << std::hex << "U+" << static_cast<unsigned>(c) << " glibc " << std::dec << reference << " ours " << ours
                  << "\n";
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(differing, 0) << differences.str();
  // Unicode 15.0 assigned 4,489 code points: every allowed difference is one of them.
  EXPECT_LE(allowed, 4489);
}
#endif
