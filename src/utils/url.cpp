// Absolute URL and host:port splitting.
#include "utils/url.h"

#include "utils/text.h"

#include <algorithm>
#include <cctype>

namespace utils {

// Cuts addresses at their delimiters and leaves percent escapes as they are. SplitUrl first
// isolates the authority, then takes off the userinfo, then separates host and port; it returns
// nothing for a missing scheme, an empty host, an unclosed bracket or a port with a non-digit.
// SplitHostPort is independent of it and checks neither part.
std::optional<UrlParts> SplitUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = AsciiLower(url.substr(0, schemeEnd));
  const auto authorityStart = schemeEnd + 3;
  const auto pathStart = url.find_first_of("/?#", authorityStart);
  std::string authority = url.substr(authorityStart, pathStart - authorityStart);
  parts.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (parts.path[0] != '/') parts.path = "/" + parts.path;
  // The last '@' counts, so a password may contain one itself.
  const auto at = authority.rfind('@');
  if (at != std::string::npos) {
    parts.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string hostPort = authority;
  if (!hostPort.empty() && hostPort[0] == '[') {
    // The colons of an IPv6 address must not be taken for the port's, so the bracket decides where
    // the host ends.
    const auto close = hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    parts.host = hostPort.substr(1, close - 1);
    const std::string rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    parts.port = rest.empty() ? "" : rest.substr(1);
  } else {
    const auto colon = hostPort.rfind(':');
    parts.host = hostPort.substr(0, colon);
    parts.port = colon == std::string::npos ? "" : hostPort.substr(colon + 1);
  }
  if (parts.host.empty()) return std::nullopt;
  if (!std::all_of(parts.port.begin(), parts.port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
  return parts;
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = address.substr(colon + 1);
  return true;
}

}  // namespace utils
