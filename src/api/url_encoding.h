// Percent-decoding of URL paths and query texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

using ValueLists = std::map<std::string, std::vector<std::string>>;

// Decode %XX escapes of a query key or value, where '+' also stands for a space, and of a path,
// where it stands for itself. Nothing for a bad escape.
std::optional<std::string> DecodeQueryComponent(std::string_view text);
std::optional<std::string> DecodePathComponent(std::string_view text);

// Splits "a=1&b=2" into its pairs, in order. A pair with a bad escape or a ';' is dropped and
// error is set to the first such problem, as Go's url.ParseQuery does.
ValueLists ParseQuery(std::string_view raw, std::string* error = nullptr);

}  // namespace api
