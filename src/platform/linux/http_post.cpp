// POSIX: HTTP POST over the one HTTP client, plain http only.
#include "platform/http_post.h"

#include "platform/http_client.h"
#include "utils/url.h"

namespace platform {

// Builds a POST from a split URL, runs it through RunHttpExchange and turns the answer into a
// single Error, empty for success.
bool HttpPostSupportsScheme(const std::string& scheme) { return scheme == "http"; }

Error HttpPost(const std::string& url, const HeaderList& headers, const std::string& body, std::chrono::milliseconds timeout) {
  const auto parts = utils::SplitUrl(url);
  if (!parts || !HttpPostSupportsScheme(parts->scheme))
    return Error::Reason("post", "", "unsupported URL", ErrorKind::kUnsupported);
  HttpExchange call{parts->host, parts->port, "POST", parts->path, {}, body, timeout};
  call.fields = {{"Host", parts->host + ":" + parts->port}, {"Connection", "close"}};
  // Fields are set in order, so a caller's Host or Connection header replaces the default above
  // it.
  call.fields.insert(call.fields.end(), headers.begin(), headers.end());

  const HttpAnswer answer = RunHttpExchange(call);
  const std::string& host = parts->host;
  // A failed lookup also leaves finished false, so the run counts as timed out only when there is
  // no lookup error.
  if (answer.lookupError.Is(ErrorKind::kTimeout) || (!answer.lookupError && !answer.finished)) {
    return Error::Reason("post", host, "timed out", ErrorKind::kTimeout);
  }
  if (answer.lookupError) return answer.lookupError.Within("post", host);
  if (answer.error) return Error::Reason("post", host, answer.error.message());
  // The exchange reads no body for statuses other than 200 and sets no error for that, so a 204
  // passes here while a 304 fails.
  if (answer.status < 200 || answer.status >= 300) {
    return Error::Reason("post", host, "status " + std::to_string(answer.status), ErrorKind::kHttpStatus);
  }
  return {};
}

}  // namespace platform
