// Decoding JSON that comes from outside (files, requests, boxes, the front-end) the way Go's
// encoding/json reads it, with every bound checked before a tree is built.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

// Not "json": code that uses these functions calls nlohmann::json that.
namespace json_codec {

// Go's decoder refuses deeper nesting; the tree's copy and dump recurse once per level.
constexpr size_t kMaxJsonDepth = 10000;

enum class JsonRest {
  kMustBeEmpty,  // the value fills the text (json.Unmarshal)
  kIgnored,      // text after the first value is not read (a streaming json.Decoder)
};

// Parses one JSON value. As Go does:
// - nesting deeper than kMaxJsonDepth is a syntax error ("invalid character '[' exceeded max depth");
// - bytes that are not UTF-8, and escapes of lone surrogates, become U+FFFD;
// - a number beyond the range of a double is an error;
// - a leading byte-order mark is an error, and so is a NUL byte or other text after the value
//   when rest is kMustBeEmpty;
// - a member name given twice counts at its last place with its last value, so that members
//   applied in order (a record decoded case-insensitively) end as Go's would.
// A failure is kMalformed (kInternal when memory ran out), its message worded as Go's decoder
// words it ("invalid character '[' exceeded max depth"): callers that show it use Message().
platform::Result<nlohmann::json> DecodeJson(std::string_view text, JsonRest rest = JsonRest::kMustBeEmpty);
// DecodeJson, keeping the members of every object in the order they came.
platform::Result<nlohmann::ordered_json> DecodeOrderedJson(std::string_view text, JsonRest rest = JsonRest::kMustBeEmpty);

// A JSON value whose top-level members are kept one by one, for decoders that apply them in turn
// as Go's does to a record or a map: a name given twice is applied twice, so the type error of
// its first value counts even when its last value would do.
struct JsonMembers {
  nlohmann::json value;                                         // an object is left empty here: its members are in members
  std::vector<std::pair<std::string, nlohmann::json>> members;  // in the order they came
};

// DecodeJson, keeping the top-level object's members as JsonMembers says. Nested objects keep a
// repeated name's last value, as DecodeJson does.
platform::Result<JsonMembers> DecodeJsonMembers(std::string_view text, JsonRest rest = JsonRest::kMustBeEmpty);

}  // namespace json_codec
