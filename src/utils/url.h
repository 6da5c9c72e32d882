// Splitting of absolute http(s) URLs and of "host:port" addresses into their parts.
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

// "host:port" at its last colon, with the brackets of "[v6]:port" taken off the host. False, with
// nothing set, when there is no colon.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace utils
