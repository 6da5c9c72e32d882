// Display widths from the table that the build generates from the Unicode database.
#include "display_width.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utils/utf8.h"

namespace cli {
namespace {

struct WidthRange {
  char32_t first;
  char32_t last;
  int width;
};

// Every range whose width is not 1 (cmake/gen_widths.py).
constexpr WidthRange kRanges[] = {
#include "display_width_ranges.inc"
};

constexpr char32_t kReplacement = 0xFFFD;
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // "…", one column

// The next code point of text at pos, advancing pos; kReplacement for a byte that does not start
// a valid sequence.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  uint32_t rune = 0;
  const size_t length = utils::DecodeUtf8(text, pos, rune);
  pos += length == 0 ? 1 : length;
  return length == 0 ? kReplacement : static_cast<char32_t>(rune);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

int CodePointWidth(char32_t c) {
  const auto after = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                                      [](char32_t value, const WidthRange& range) { return value < range.first; });
  if (after == std::begin(kRanges)) return 1;
  const WidthRange& range = *std::prev(after);
  return c <= range.last ? range.width : 1;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = NextCodePoint(text, pos);
    AppendUtf8(out, CodePointWidth(c) < 0 ? kReplacement : c);
  }
  return out;
}

int TextWidth(std::string_view text) {
  int width = 0;
  for (size_t pos = 0; pos < text.size();) width += std::max(0, CodePointWidth(NextCodePoint(text, pos)));
  return width;
}

std::string Truncate(std::string_view text, int width) {
  if (TextWidth(text) <= width) return std::string(text);
  if (width <= 0) return "";
  // Room for the ellipsis; a wide character that would straddle the limit is left out whole.
  std::string out;
  int used = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const int w = std::max(0, CodePointWidth(NextCodePoint(text, pos)));
    if (used + w > width - 1) break;
    used += w;
    out.append(text.substr(start, pos - start));
  }
  return out + kEllipsis;
}

}  // namespace cli
