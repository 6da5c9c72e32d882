// MD5 (RFC 1321) for the boxes' UDP commands, which carry the password as its digest. Boost keeps
// it only in a detail namespace and OpenSSL is not part of the Windows build, so it is written here
// once, small, and checked against the RFC's test vectors.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The 16-byte digest as 32 lower-case hex characters.
std::string Md5sum(std::string_view bytes);

}  // namespace utils
