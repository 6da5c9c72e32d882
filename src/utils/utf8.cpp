// UTF-8 decoding and repair.
#include "utils/utf8.h"

namespace utils {

// Decodes, repairs and escapes text byte by byte. DecodeUtf8 needs i below text.size() and may
// leave a partial value in rune when it returns 0. ReplaceInvalidUtf8 relies on its length to
// advance, while EscapeControlCharacters does not decode and passes bytes from 0x80 up unchanged.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& rune) {
  const unsigned char c = text[i];
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c >= 0xF5 || c < 0xC2 || i + length > text.size()) return 0;
  rune = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = text[i + k];
    if ((next & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (next & 0x3F);
  }
  const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below the 0x800 that three bytes
  // must reach.
  if (rune < minimum[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const size_t length = DecodeUtf8(text, i, rune);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on one byte only, so a valid character after a broken sequence survives: E2 82 61
      // gives two U+FFFD and "a".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string EscapeControlCharacters(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace utils
