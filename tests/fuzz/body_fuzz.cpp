// libFuzzer target: POST bodies decoded by their content type (JSON, URL-encoded, multipart) with
// the URL's query. The input is the Content-Type value, a newline, the raw query, a newline, and
// the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/body_decoding.h"
#include "fuzz_check.h"

namespace {

using TextMap = std::map<std::string, std::string>;

api::Request Post(std::string_view contentType, std::string_view query, std::string_view body) {
  api::Request request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::string(contentType));
  request.rawQuery = std::string(query);
  request.body = std::string(body);
  return request;
}

std::optional<TextMap> Decode(const api::Request& request) {
  auto decoded = api::DecodeTextMap(request);
  if (!decoded) {
    // A body that does not decode is malformed, and says why.
    FUZZ_REQUIRE(decoded.Failure().Is(platform::ErrorKind::kMalformed) && !decoded.Failure().Message().empty());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The fields as a URL-encoded body: every decoded map can be written so.
void CheckUrlEncodedForm(const TextMap& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += (body.empty() ? "" : "&") + fuzz::PercentEncode(name) + "=" + fuzz::PercentEncode(value);
  }
  const auto again = Decode(Post("application/x-www-form-urlencoded", "", body));
  FUZZ_REQUIRE(again && *again == fields);
}

// The fields as a multipart body, when each name fits a quoted header parameter; the boundary is
// one that occurs in no name or value.
void CheckMultipartForm(const TextMap& fields) {
  std::string boundary = "fuzz-boundary";
  for (const auto& [name, value] : fields) {
    if (name.empty() || name.find_first_of(";\"\r\n") != std::string::npos) return;
    while (name.find(boundary) != std::string::npos || value.find(boundary) != std::string::npos) boundary += 'x';
  }
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  const auto again = Decode(Post("multipart/form-data; boundary=" + boundary, "", body));
  FUZZ_REQUIRE(again && *again == fields);
}

// A JSON body that gives a map of texts also gives the same object as a map of values, and its
// texts are UTF-8 that encodes (dump throws on anything else) and decodes back to the same map.
void CheckJsonObject(const api::Request& request, const TextMap& fields) {
  const auto values = api::DecodeValueMap(request);
  FUZZ_REQUIRE(values && values->is_object() && values->size() == fields.size());
  for (const auto& [name, value] : values->items()) {
    const auto field = fields.find(name);
    FUZZ_REQUIRE(field != fields.end());
    FUZZ_REQUIRE(value.is_null() ? field->second.empty() : value.get<std::string>() == field->second);
  }
  const auto again = Decode(Post("application/json", "", nlohmann::json(fields).dump()));
  FUZZ_REQUIRE(again && *again == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view contentType = fuzz::TakeLine(input);
  const std::string_view query = fuzz::TakeLine(input);
  const api::Request request = Post(contentType, query, input);
  const auto fields = Decode(request);
  if (!fields) return 0;
  CheckUrlEncodedForm(*fields);
  CheckMultipartForm(*fields);
  if (api::BareContentType(request) == "application/json") CheckJsonObject(request, *fields);
  return 0;
}
