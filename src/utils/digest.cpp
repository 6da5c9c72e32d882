// MD5, base64 and version comparison.
#include "utils/digest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/text.h"

namespace utils {
namespace {

// Computes MD5 digests, converts base64 and compares dotted version numbers; the three jobs share
// no state. Md5sum pads the message to whole 64-byte blocks and feeds them in order to Md5Block,
// which updates the running state in place. The base64 pair shares one alphabet, where a
// character's position is its six-bit value.
uint32_t Rotate(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void Md5Block(const uint8_t* block, uint32_t state[4]) {
  static const int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                                 14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                 4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
  static uint32_t table[64];
  // The static initialiser fills the table once, on the first call, and C++ makes other threads
  // wait until it is done.
  static const bool filled = [] {
    for (int i = 0; i < 64; ++i) table[i] = static_cast<uint32_t>(std::fabs(std::sin(i + 1.0)) * 4294967296.0);
    return true;
  }();
  (void)filled;
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // MD5 reads its words least significant byte first, whatever the host's order.
    m[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      // g picks the message word; each group of 16 steps uses all 16 words once, in its own order.
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + Rotate(a + f + table[i] + m[g], kShift[i]);
    a = next;
  }
  // The block's result is added to the state it started from, which chains the blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  const char* at = std::strchr(kAlphabet, c);
  return c != '\0' && at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::string Md5sum(std::string_view bytes) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::vector<uint8_t> message(bytes.begin(), bytes.end());
  // Taken before padding, because the trailer must hold the original length.
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  // The marker byte is added even to an empty message. With the zeros and the 8-byte length, 3
  // bytes grow to 64, while 56 bytes no longer fit one block and grow to 128.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t offset = 0; offset < message.size(); offset += 64) Md5Block(message.data() + offset, state);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // A short last group is filled with zero bits, and n bytes give n + 1 characters before the
    // '=' signs: the single byte 0x41 becomes "QQ==".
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
      // Once a '=' has been seen, another character in the group is an error, so "QQ=A" fails.
      values[k] = padding ? -1 : Base64Value(c);
      if (values[k] < 0) return false;  // a broken group gives none of its bytes
    }
    const uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // Each '=' drops one byte: "QQ==" gives one, "QUI=" two.
    for (int b = 0; b < 3 - padding; ++b) decoded += static_cast<char>(group >> (16 - 8 * b));
    if (padding && i + 4 != clean.size()) return false;  // text after the padding
  }
  return true;
}

int CompareVersion(const std::string& a, const std::string& b) {
  // A missing part counts as 0, so "1.2" equals "1.2.0". A part of more than 18 digits also counts
  // as 0, which keeps std::stoll within long long and from throwing.
  auto number = [](const std::vector<std::string>& list, size_t i) -> long long {
    if (i >= list.size() || list[i].empty()) return 0;
    for (char c : list[i]) {
      if (c < '0' || c > '9') return 0;
    }
    return list[i].size() > 18 ? 0 : std::stoll(list[i]);
  };
  const auto left = SplitText(a, '.');
  const auto right = SplitText(b, '.');
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const long long x = number(left, i);
    const long long y = number(right, i);
    // The first differing part decides, compared as numbers: "1.10" is higher than "1.9".
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace utils
