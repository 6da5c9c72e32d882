// libFuzzer target: the decoder of JSON from outside (files, requests, boxes, the front-end) on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/json_decode.h"
#include "utils/json_text.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using utils::JsonRest;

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
  for (const std::string& text : {document.dump(), utils::ToJsonText(document)}) {
    json again;
    FUZZ_REQUIRE(utils::DecodeJson(text, again).empty());
    FUZZ_REQUIRE(again == document);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json untouched = "left as it was";
  json document = untouched;
  const std::string error = utils::DecodeJson(text, document);

  // The member order kept or not, the same text decodes the same way.
  ordered_json ordered = "left as it was";
  const std::string orderedError = utils::DecodeJson(text, ordered);
  FUZZ_REQUIRE(error.empty() == orderedError.empty());

  json streamed = untouched;
  const std::string streamedError = utils::DecodeJson(text, streamed, JsonRest::Ignored);
  if (!streamedError.empty()) FUZZ_REQUIRE(streamed == untouched);

  if (!error.empty()) {
    FUZZ_REQUIRE(document == untouched && ordered == ordered_json(untouched));
    return 0;
  }
  FUZZ_REQUIRE(Depth(document) <= utils::kMaxJsonDepth);
  FUZZ_REQUIRE(json::parse(ordered.dump()) == document);
  CheckWrittenForms(document);

  // What fills the text is also the first value of a stream, and text after a complete object or
  // list is not read at all.
  FUZZ_REQUIRE(streamedError.empty() && streamed == document);
  if (document.is_structured()) {
    json first;
    const std::string withRest = std::string(text) + std::string("\0 [{\"", 5);
    FUZZ_REQUIRE(utils::DecodeJson(withRest, first, JsonRest::Ignored).empty() && first == document);
  }
  return 0;
}
