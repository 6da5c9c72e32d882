// Standard base64 (RFC 4648) for the boxes' UDP commands and answers. Boost keeps it only in a
// detail namespace, so it is written here once, small, and checked against the RFC's test vectors.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Standard alphabet, with padding.
std::string Base64Encode(std::string_view bytes);

// Decodes standard base64. On malformed input, decoded holds the bytes decoded before the error
// and the result is false.
bool Base64Decode(std::string_view text, std::string& decoded);

}  // namespace utils
