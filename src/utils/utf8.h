// UTF-8 checks shared by the JSON decoders and the quoting of texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4) and its code point in rune, or 0
// when the bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& rune);

// Every byte that is not part of valid UTF-8 becomes U+FFFD, as Go's JSON decoder reads text.
std::string ReplaceInvalidUtf8(std::string_view text);

// Control characters written as \n, \r, \t or \xHH, so that an entry stays one line with its
// columns intact whatever a request put into it.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace utils
