// Host and Origin checks of the local API.
#include "api/access_guard.h"

#include <cctype>

#include "api/envelope.h"

namespace api {
namespace {

bool IsLoopbackIpv4(const std::string& host) {
  int parts[4];
  char tail;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (int part : parts) {
    if (part < 0 || part > 255) return false;
  }
  for (char c : host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return parts[0] == 127;
}

// Host without its port: "[::1]:80" gives "::1", "localhost:80" gives "localhost".
std::string StripPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return host;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return host;
    return host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

bool IsLoopbackOrigin(const std::string& origin) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix(scheme);
    if (origin.compare(0, prefix.size(), prefix) == 0) {
      const std::string authority = origin.substr(prefix.size());
      if (authority.find_first_of("/?#@") != std::string::npos) return false;
      return IsLoopbackHost(authority);
    }
  }
  return false;  // "null" and every other form come from pages we cannot vouch for
}

}  // namespace

bool IsLoopbackHost(const std::string& hostWithOptionalPort) {
  std::string host = StripPort(hostWithOptionalPort);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return EqualsIgnoringCase(host, "localhost") || host == "::1" || IsLoopbackIpv4(host);
}

std::string ForeignCallerReason(const HttpRequest& request) {
  static const std::string kWrongHost = "forbidden: the API answers only requests addressed to localhost or a loopback address";
  static const std::string kCrossSite = "forbidden: requests from web pages of other sites are not accepted";
  int hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoringCase(name, "Host") && (++hosts > 1 || !IsLoopbackHost(value))) return kWrongHost;
    if (EqualsIgnoringCase(name, "Origin") && !IsLoopbackOrigin(value)) return kCrossSite;
    if (EqualsIgnoringCase(name, "Sec-Fetch-Site") && EqualsIgnoringCase(value, "cross-site")) return kCrossSite;
  }
  // An absolute-form target names the host it is meant for; that one counts too.
  const auto scheme = request.target.find("://");
  if (!request.target.empty() && request.target[0] != '/' && scheme != std::string::npos) {
    const auto start = scheme + 3;
    const std::string authority = request.target.substr(start, request.target.find_first_of("/?#", start) - start);
    if (authority.find('@') != std::string::npos || !IsLoopbackHost(authority)) return kWrongHost;
  }
  return "";
}

void RejectForeignCallers(Context& context, const std::function<void()>& next) {
  const std::string reason = ForeignCallerReason(context.request);
  if (reason.empty()) return next();
  Envelope envelope;
  envelope.code = 403;
  envelope.msg = reason;
  WriteEnvelope(context, envelope, 403);
}

}  // namespace api
