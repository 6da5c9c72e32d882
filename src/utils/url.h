// Splitting of absolute http(s) URLs into their parts.
#pragma once

#include <optional>
#include <string>

namespace utils {

struct UrlParts {
  std::string scheme;    // lower case
  std::string userinfo;  // text before '@' in the authority, empty when absent
  std::string host;      // without brackets for IPv6
  std::string port;      // explicit port or the scheme's default
  std::string path;      // path and query, at least "/"
};

std::optional<UrlParts> SplitUrl(const std::string& url);

}  // namespace utils
