// Host, upgrade, origin and navigation checks of the local API.
#include "api/access_guard.h"

#include <cctype>
#include <cstdio>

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

// Browsers serialize an origin in lower case and leave out the scheme's default port.
bool IsOwnOrigin(const std::string& origin, uint16_t ownPort) {
  if (ownPort == 0) return false;
  const std::string port = ownPort == 80 ? "" : ":" + std::to_string(ownPort);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

bool HostsAreLoopback(const Request& request) {
  int hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoringCase(name, "Host") && (++hosts > 1 || !IsLoopbackHost(value))) return false;
  }
  // An absolute-form target names the host it is meant for; that one counts too.
  const auto scheme = request.target.find("://");
  if (!request.target.empty() && request.target[0] != '/' && scheme != std::string::npos) {
    const auto start = scheme + 3;
    const std::string authority = request.target.substr(start, request.target.find_first_of("/?#", start) - start);
    if (authority.find('@') != std::string::npos || !IsLoopbackHost(authority)) return false;
  }
  return true;
}

// Any other origin, loopback ones included, is another web server on this machine or beyond; browsers
// even count another port of the same host as the same site.
bool FromOwnOriginOrNoPage(const Request& request, uint16_t ownPort) {
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoringCase(name, "Origin") && !IsOwnOrigin(value, ownPort)) return false;
    // "none" is a request the user started: a typed address, a bookmark, a link from another program.
    if (EqualsIgnoringCase(name, "Sec-Fetch-Site") && !EqualsIgnoringCase(value, "same-origin") &&
        !EqualsIgnoringCase(value, "none")) {
      return false;
    }
  }
  return true;
}

// The console's page and its files: opening them changes nothing, and the page itself acts only
// through same-origin requests, which the checks above already let through.
bool IsConsolePath(const std::string& path) {
  static const std::string kPrefix = "/console/";
  return path == "/" || path.compare(0, kPrefix.size(), kPrefix) == 0;
}

bool IsNavigation(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoringCase(name, "Sec-Fetch-Mode") && EqualsIgnoringCase(value, "navigate")) return true;
    if (EqualsIgnoringCase(name, "Sec-Fetch-Dest")) {
      for (const char* dest : {"document", "iframe", "frame"}) {
        if (EqualsIgnoringCase(value, dest)) return true;
      }
    }
  }
  return false;
}

// Listed by what is safe rather than by what changes state, so that an endpoint added later is
// protected until someone decides that reading it from the address bar is harmless.
bool OnlyReads(const Request& request) {
  if (request.method != "GET") return false;
  for (const char* path : {"/api/config", "/api/box_list", "/api/port"}) {
    if (request.path == path) return true;
  }
  return IsConsolePath(request.path);
}

}  // namespace

bool IsLoopbackHost(const std::string& hostWithOptionalPort) {
  std::string host = StripPort(hostWithOptionalPort);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return EqualsIgnoringCase(host, "localhost") || host == "::1" || IsLoopbackIpv4(host);
}

std::string ForeignCallerReason(const Request& request, uint16_t ownPort) {
  static const std::string kWrongHost = "forbidden: the API answers only requests addressed to localhost or a loopback address";
  static const std::string kUpgrade = "forbidden: the API does not switch protocols";
  static const std::string kCrossSite = "forbidden: requests from web pages of other origins are not accepted";
  static const std::string kNavigation = "forbidden: a browser may open only the API's reading endpoints";
  if (!HostsAreLoopback(request)) return kWrongHost;
  // A WebSocket handshake carries no Sec-Fetch headers, and nothing here speaks another protocol.
  if (request.HasHeader("Upgrade")) return kUpgrade;
  if (!FromOwnOriginOrNoPage(request, ownPort)) return kCrossSite;
  if (IsNavigation(request) && !OnlyReads(request)) return kNavigation;
  return "";
}

void RejectForeignCallers(Context& context, uint16_t ownPort, const std::function<void()>& next) {
  const std::string reason = ForeignCallerReason(context.request, ownPort);
  if (reason.empty()) return next();
  Envelope envelope;
  envelope.code = 403;
  envelope.msg = reason;
  WriteEnvelope(context, envelope, 403);
}

}  // namespace api
