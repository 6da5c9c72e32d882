// MD5 (RFC 1321) and standard base64 (RFC 4648) for the boxes' UDP commands. Boost keeps both
// only in detail namespaces and OpenSSL is not part of the Windows build, so they are written
// here once, small, and checked against the RFC test vectors.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The 16-byte digest as 32 lower-case hex characters.
std::string Md5sum(std::string_view bytes);

// Standard alphabet, with padding.
std::string Base64Encode(std::string_view bytes);

// Decodes standard base64. On malformed input, decoded holds the bytes decoded before the error
// and the result is false.
bool Base64Decode(std::string_view text, std::string& decoded);

// -1, 0 or 1 as dotted version a is lower than, equal to or higher than b; missing or
// non-numeric parts count as 0.
int CompareVersion(const std::string& a, const std::string& b);

}  // namespace utils
