// MD5 by RFC 1321, one block of 64 bytes at a time.
#include "utils/md5.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace utils {
namespace {

// Computes an MD5 digest as hex text. Md5sum pads a copy of the input to whole 64-byte blocks and
// passes them in order to Md5Block, which mixes each one into the four state words. The state
// carries over from block to block, so their order matters. Rotate needs c from 1 to 31, because a
// shift by 32 is undefined; kShift stays within 4 to 23.
uint32_t Rotate(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void Md5Block(const uint8_t* block, uint32_t state[4]) {
  static const int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                                 14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                 4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
  static uint32_t table[64];
  // Runs once, on the first call; concurrent first callers wait here until the table is full.
  static const bool filled = [] {
    for (int i = 0; i < 64; ++i) table[i] = static_cast<uint32_t>(std::fabs(std::sin(i + 1.0)) * 4294967296.0);
    return true;
  }();
  (void)filled;
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are little-endian: bytes 01 02 03 04 give 0x04030201. The top byte is cast first so
    // that it is not shifted into an int's sign bit.
    m[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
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
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::string Md5sum(std::string_view bytes) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::vector<uint8_t> message(bytes.begin(), bytes.end());
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  // An input of 3 bytes is padded to 56, but one of 56 bytes to 120, as the length must still fit
  // behind the 0x80.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t offset = 0; offset < message.size(); offset += 64) Md5Block(message.data() + offset, state);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      // Low byte first again: a word 0x67452301 is written as 01234567.
      const uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

}  // namespace utils
