// libFuzzer target: the decoder of JSON from outside (files, requests, boxes, the front-end) on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json_decode.h"
#include "json/json_text.h"

namespace {

using json_codec::JsonRest;
using nlohmann::json;
using nlohmann::ordered_json;

size_t Depth(const json& value) {
  size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& member : value) deepest = std::max(deepest, Depth(member));
    return deepest + 1;
  }
  return 0;
}

// A decoded value writes as UTF-8 (dump throws on anything else) and reads back as itself, from
// its plain form and from the HTML-safe form the service writes.
void CheckWrittenForms(const json& document) {
  for (const std::string& text : {document.dump(), json_codec::ToJsonText(document)}) {
    const platform::Result<json> again = json_codec::DecodeJson(text);
    FUZZ_REQUIRE(again && *again == document);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::Result<json> document = json_codec::DecodeJson(text);

  // The member order kept or not, the same text decodes the same way.
  const platform::Result<ordered_json> ordered = json_codec::DecodeOrderedJson(text);
  FUZZ_REQUIRE(static_cast<bool>(document) == static_cast<bool>(ordered));
  FUZZ_REQUIRE(document.Failure().Message() == ordered.Failure().Message());

  const platform::Result<json> streamed = json_codec::DecodeJson(text, JsonRest::kIgnored);

  if (!document) {
    // Text from outside is refused as malformed, with Go's wording of why.
    FUZZ_REQUIRE(document.Failure().Is(platform::ErrorKind::kMalformed) && !document.Failure().Message().empty());
    return 0;
  }
  FUZZ_REQUIRE(Depth(*document) <= json_codec::kMaxJsonDepth);
  FUZZ_REQUIRE(json::parse(ordered->dump()) == *document);
  CheckWrittenForms(*document);

  // What fills the text is also the first value of a stream, and text after a complete object or
  // list is not read at all.
  FUZZ_REQUIRE(streamed && *streamed == *document);
  if (document->is_structured()) {
    const std::string withRest = std::string(text) + std::string("\0 [{\"", 5);
    const platform::Result<json> first = json_codec::DecodeJson(withRest, JsonRest::kIgnored);
    FUZZ_REQUIRE(first && *first == *document);
  }
  return 0;
}
