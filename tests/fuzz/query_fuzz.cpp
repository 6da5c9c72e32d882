// libFuzzer target: URL query texts and percent-escapes, and the splitting of absolute URLs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/url_encoding.h"
#include "fuzz_check.h"
#include "utils/url.h"

namespace {

size_t Count(std::string_view text, char c) {
  size_t n = 0;
  for (const char x : text) n += x == c;
  return n;
}

// Every pair decoded is written back in the plainest escaping and reads as the same lists; each
// key's first value is what a handler's Query gives.
void CheckQuery(std::string_view raw) {
  const api::ValueLists values = api::ParseQuery(raw);
  size_t pairs = 0;
  std::string written;
  for (const auto& [key, list] : values) {
    FUZZ_REQUIRE(!list.empty());
    pairs += list.size();
    for (const auto& value : list) {
      written += (written.empty() ? "" : "&") + fuzz::PercentEncode(key) + "=" + fuzz::PercentEncode(value);
    }
  }
  FUZZ_REQUIRE(pairs <= Count(raw, '&') + 1);
  const auto again = api::ParseQueryStrictly(written);
  FUZZ_REQUIRE(again && *again == values);

  api::Request request;
  request.rawQuery = std::string(raw);
  for (const auto& [key, list] : values) FUZZ_REQUIRE(request.Query(key) == list.front());
}

void CheckPercentDecode(std::string_view text) {
  for (const auto decode : {api::DecodePathComponent, api::DecodeQueryComponent}) {
    const auto decoded = decode(text);
    if (decoded) FUZZ_REQUIRE(decoded->size() <= text.size());
    const auto again = decode(fuzz::PercentEncode(text));
    FUZZ_REQUIRE(again && *again == text);
  }
}

// A URL that splits is put together again from its parts, with its port written out, and splits
// into the same parts.
void CheckUrl(const std::string& url) {
  const auto parts = utils::SplitUrl(url);
  if (!parts) return;
  FUZZ_REQUIRE(!parts->host.empty() && !parts->port.empty() && parts->path[0] == '/');
  for (const char c : parts->port) FUZZ_REQUIRE(c >= '0' && c <= '9');
  for (const char c : parts->scheme) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  // Only a host that begins with '[' needs its brackets back; any other, colons and all, is read
  // up to the last ':'.
  const std::string host = parts->host[0] == '[' ? "[" + parts->host + "]" : parts->host;
  const std::string rebuilt =
      parts->scheme + "://" + (parts->userinfo.empty() ? "" : parts->userinfo + "@") + host + ":" + parts->port + parts->path;
  const auto again = utils::SplitUrl(rebuilt);
  FUZZ_REQUIRE(again);
  FUZZ_REQUIRE(again->scheme == parts->scheme && again->userinfo == parts->userinfo && again->host == parts->host &&
               again->port == parts->port && again->path == parts->path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckQuery(text);
  CheckPercentDecode(text);
  CheckUrl(text);
  return 0;
}
