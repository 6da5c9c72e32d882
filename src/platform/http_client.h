// The one HTTP client: requests to the boxes' web API, the TCP reachability test of the box list,
// and the exchange under both that the POSIX error-report POST shares.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// A box answering with an endless or huge body must not exhaust memory.
constexpr size_t kMaxHttpBodyBytes = 8 * 1024 * 1024;
// How much of an answer may wait to be parsed at once (a header line, a chunk's size line).
constexpr size_t kMaxUnparsedBytes = 64 * 1024;

// Sends one request on a fresh connection that is closed afterwards ("Connection: close"), header
// names in canonical form. One overall limit covers resolving, connecting, sending and reading the
// body; zero or less means no limit. Returns the body, or the failure worded as the boxes' callers
// have always shown it ("Get \"http://…\": …"): kTimeout, kLookup, kTooLarge, the kind of a
// system error, kMalformed; any status but 200 is kHttpStatus "http request fail, code: N".
Result<std::string> HttpRequest(const std::string& method, const std::string& url,
                                const std::map<std::string, std::string>& headers, const std::optional<std::string>& body,
                                std::chrono::nanoseconds timeout);

// "password" → "Password", "x-token-id" → "X-Token-Id"; names with characters that cannot be in a
// header name are left as they are.
std::string CanonicalHeaderKey(const std::string& name);

// Whether a TCP connection to "host:port" opens within timeout; it is closed at once.
bool CanConnect(const std::string& hostPort, std::chrono::milliseconds timeout);

// One request exactly as sent: the header fields are set in order, each replacing an earlier one
// of the same name, and a body, when there is one, gets its Content-Length.
struct HttpExchange {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{0};  // over the lookup and the whole exchange; 0 or less: none
};

struct HttpAnswer {
  Error lookupError;      // the name lookup failed; kTimeout when the limit passed in it
  bool finished = false;  // false: the overall limit passed first
  boost::system::error_code error;
  bool headerRead = false;
  unsigned status = 0;
  std::string body;  // read for status 200 only, at most kMaxHttpBodyBytes
};

// Looks the host up, connects with a socket kept from child processes and runs the exchange.
HttpAnswer RunHttpExchange(const HttpExchange& exchange);

}  // namespace platform
