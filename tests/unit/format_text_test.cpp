// Go-style format texts of the formatted-message logger.
#include "utils/format_text.h"

#include <gtest/gtest.h>

using utils::FormatText;
using utils::QuoteText;

// Compares the output of FormatText and QuoteText with exact expected texts. The first two tests
// cover verbs and arguments that do not fit them, the last the escaping of single characters in
// quoted text.
TEST(FormatText, Verbs) {
  EXPECT_EQ(FormatText("[http] err: %s", std::string("boom")), "[http] err: boom");
  EXPECT_EQ(FormatText("%d|%v|%v|%v", -5, true, 1.5, "t"), "-5|true|1.5|t");
  EXPECT_EQ(FormatText("Error #%02d: %s", 3, "x"), "Error #03: x");
  // A negative number in hex is a sign and the digits of its magnitude, not its two's complement
  // bits.
  EXPECT_EQ(FormatText("%x %X %x", 255, 255, -255), "ff FF -ff");
  EXPECT_EQ(FormatText("%q", "a\"b"), R"("a\"b")");
  EXPECT_EQ(FormatText("%.2f%%", 12.345), "12.35%");
  // %v turns to an exponent for very large and very small values, while 1.5 above stays plain.
  EXPECT_EQ(FormatText("%v %v", 1e21, 1e-5), "1e+21 1e-05");
}

TEST(FormatText, MismatchedArgumentsAreShownNotDropped) {
  EXPECT_EQ(FormatText("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(FormatText("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(FormatText("x", 1), "x%!(EXTRA int=1)");
}

TEST(QuoteText, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      // Go 1.19's %q: format characters, private use, unassigned code points, separators and
      // characters assigned after Unicode 13 are escaped; symbols and marks are not.
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xD8\x9C", R"("\u061c")"},
      {"\xF0\x9F\xAB\xA0", R"("\U0001fae0")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteText(text), quoted);
}
