// A one-shot HTTP client for the boxes' web API, and the TCP reachability test of the box list.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace utils {

// A box answering with an endless or huge body must not exhaust memory.
constexpr size_t kMaxHttpBodyBytes = 8 * 1024 * 1024;
// How much of an answer may wait to be parsed at once (a header line, a chunk's size line).
constexpr size_t kMaxUnparsedBytes = 64 * 1024;

struct HttpResult {
  std::string body;
  std::string error;  // empty on success
};

// Sends one request on a fresh connection that is closed afterwards ("Connection: close"), header
// names in canonical form. One overall limit covers resolving, connecting, sending and reading the
// body; zero or less means no limit. Any status but 200 is the error "http request fail, code: N".
HttpResult HttpRequest(const std::string& method, const std::string& url, const std::map<std::string, std::string>& headers,
                       const std::optional<std::string>& body, std::chrono::nanoseconds timeout);

// "password" → "Password", "x-token-id" → "X-Token-Id"; names with characters that cannot be in a
// header name are left as they are.
std::string CanonicalHeaderKey(const std::string& name);

// Whether a TCP connection to "host:port" opens within timeout; it is closed at once.
bool TestConnect(const std::string& hostPort, std::chrono::milliseconds timeout);

}  // namespace utils
