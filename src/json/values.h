// Lookups over decoded JSON values: path lookup, deep copy, key comparison and list membership.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace json_codec {

extern const std::string kErrWrongKey;         // "wrong key or invalid value"
extern const std::string kErrEmptyArray;       // "empty array"
extern const std::string kErrIndexOutOfRange;  // "index out of range"
extern const std::string kErrTypeNotSupport;   // "type not support"

// A text key selects a map member; an integer key selects a list element, negative ones counting
// from the end.
using PathKey = std::variant<std::string, int64_t>;

// The value at the path; nothing when the path led nowhere. A missing map member as the last key
// gives nothing and no error; JSON null counts as nothing. A path that does not fit the value's
// shape fails with kMalformed and one of the texts above as its message: a text key on a list or
// an integer key on a map (kErrWrongKey), a step past a missing member (kErrWrongKey), into an
// empty list (kErrEmptyArray), past a list's end (kErrIndexOutOfRange) or into a scalar
// (kErrTypeNotSupport).
platform::Result<std::optional<nlohmann::json>> GetVal(const nlohmann::json& data, const std::vector<PathKey>& path);

// The text at the path, the plain text form of another value (12 gives "12", 1.5 gives "1.5"),
// or fallback when the lookup fails or finds nothing.
std::string GetStringOrElse(const nlohmann::json& data, const std::string& fallback, const std::vector<PathKey>& path);

// Copies source into destination through JSON text. Members the destination's from_json does not
// read are dropped; members the source lacks keep the destination's values when its from_json
// only assigns what is present. A member of the wrong type fails with kMalformed, the library's
// text as its message; the destination may then be partly filled.
template <typename Record>
platform::Error Clone(const nlohmann::json& source, Record& destination) {
  try {
    nlohmann::json::parse(source.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get_to(destination);
  } catch (const nlohmann::json::exception& e) {
    return platform::Error::Bare(platform::ErrorKind::kMalformed, e.what());
  }
  return {};
}

// Keys present in exactly one of the two maps; every key of the new map when the old one is empty.
// The order of the result is unspecified.
template <typename OldMap, typename NewMap>
std::vector<std::string> FindChangedKeys(const OldMap& oldMap, const NewMap& newMap) {
  std::vector<std::string> changed;
  if (oldMap.empty()) {
    for (const auto& entry : newMap) changed.push_back(entry.first);
    return changed;
  }
  std::map<std::string, int> count;
  for (const auto& entry : oldMap) ++count[entry.first];
  for (const auto& entry : newMap) --count[entry.first];
  for (const auto& [key, n] : count) {
    if (n != 0) changed.push_back(key);
  }
  return changed;
}

// Whether text equals one of the entries, byte for byte.
bool InSlice(const std::string& text, const std::vector<std::string>& list);

// The plain text form of a decoded value, as Go's %v prints it (float64 numbers, true/false,
// [a b] lists, map[k:v] maps).
std::string PlainValueText(const nlohmann::json& value);

}  // namespace json_codec
