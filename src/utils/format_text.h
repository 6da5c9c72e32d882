// printf-style formatting with the verbs the log texts use: %s, %d, %v, %q, %x, %f and %%.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace utils {

// One argument of FormatText, reduced to the few kinds the verbs distinguish.
using FormatArg = std::variant<int64_t, uint64_t, double, bool, std::string>;

template <typename T>
FormatArg ToFormatArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else {
    return std::string(value);
  }
}

std::string FormatTextArgs(std::string_view format, const std::vector<FormatArg>& args);

// Formats like Go's fmt.Sprintf for the verbs above, with optional zero padding and width
// (%02d); a missing argument prints %!v(MISSING) as Go does.
template <typename... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  return FormatTextArgs(format, std::vector<FormatArg>{ToFormatArg(args)...});
}

// Go's %q: a double-quoted text with backslash escapes for quotes, backslashes and control or
// non-printable characters; bytes that are not valid UTF-8 print as \x escapes.
std::string QuoteText(std::string_view text);

}  // namespace utils
