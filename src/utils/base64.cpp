// Standard base64 (RFC 4648) with padding; the decoder skips line breaks, as Go's does.
#include "utils/base64.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace utils {
namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  const char* at = std::strchr(kAlphabet, c);
  return c != '\0' && at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& decoded) {
  decoded.clear();
  // Line breaks are skipped, as Go's decoder does.
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  for (size_t i = 0; i < clean.size(); i += 4) {
    if (clean.size() - i < 4) return false;
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      values[k] = padding ? -1 : Base64Value(c);
      if (values[k] < 0) return false;  // a broken group gives none of its bytes
    }
    const uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    for (int b = 0; b < 3 - padding; ++b) decoded += static_cast<char>(group >> (16 - 8 * b));
    if (padding && i + 4 != clean.size()) return false;  // text after the padding
  }
  return true;
}

}  // namespace utils
