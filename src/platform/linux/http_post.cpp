// POSIX: HTTP POST over the one HTTP client, plain http only.
#include "platform/http_post.h"

#include "platform/http_client.h"
#include "utils/url.h"

namespace platform {

bool HttpPostSupportsScheme(const std::string& scheme) { return scheme == "http"; }

std::string HttpPost(const std::string& url, const HeaderList& headers, const std::string& body,
                     std::chrono::milliseconds timeout) {
  const auto parts = utils::SplitUrl(url);
  if (!parts || !HttpPostSupportsScheme(parts->scheme)) return "post: unsupported URL";
  HttpExchange call{parts->host, parts->port, "POST", parts->path, {}, body, timeout};
  call.fields = {{"Host", parts->host + ":" + parts->port}, {"Connection", "close"}};
  call.fields.insert(call.fields.end(), headers.begin(), headers.end());

  const HttpAnswer answer = RunHttpExchange(call);
  const std::string context = "post " + parts->host + ": ";
  if (answer.lookupError == "i/o timeout" || (answer.lookupError.empty() && !answer.finished)) {
    return context + "timed out";
  }
  if (!answer.lookupError.empty()) return context + answer.lookupError;
  if (answer.error) return context + answer.error.message();
  if (answer.status < 200 || answer.status >= 300) return context + "status " + std::to_string(answer.status);
  return "";
}

}  // namespace platform
