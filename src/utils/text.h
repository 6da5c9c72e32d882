// ASCII case helpers for protocol texts (header names, member names, schemes), and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The pieces between separators, empty ones included: "a::b:" gives a, "", b and "".
inline std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether a JSON member name matches a record's ASCII field name as Go's decoder matches them:
// Unicode simple case folding, under which U+017F (long s) is an s and U+212A (Kelvin) a k.
inline bool MemberNameMatches(std::string_view member, std::string_view field) {
  size_t m = 0;
  for (const char wanted : field) {
    const char lower = AsciiLower(wanted);
    if (m < member.size() && AsciiLower(member[m]) == lower && static_cast<unsigned char>(member[m]) < 0x80) {
      ++m;
    } else if (lower == 's' && member.substr(m, 2) == "\xC5\xBF") {
      m += 2;
    } else if (lower == 'k' && member.substr(m, 3) == "\xE2\x84\xAA") {
      m += 3;
    } else {
      return false;
    }
  }
  return m == member.size();
}

}  // namespace utils
