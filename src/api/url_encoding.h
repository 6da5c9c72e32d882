// Percent-decoding of URL paths and query texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace api {

using ValueLists = std::map<std::string, std::vector<std::string>>;

// Decode %XX escapes of a query key or value, where '+' also stands for a space, and of a path,
// where it stands for itself. A bad escape is kMalformed.
platform::Result<std::string> DecodeQueryComponent(std::string_view text);
platform::Result<std::string> DecodePathComponent(std::string_view text);

// Splits "a=1&b=2" into its pairs, in order. A pair with a bad escape or a ';' is left out, as Go's
// url.ParseQuery leaves it out.
ValueLists ParseQuery(std::string_view raw);
// The same, but such a pair fails the whole text with the first problem's Go wording (kMalformed,
// "invalid semicolon separator in query"), as a form body is refused.
platform::Result<ValueLists> ParseQueryStrictly(std::string_view raw);

}  // namespace api
