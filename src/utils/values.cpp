// Path lookups over decoded JSON.
#include "utils/values.h"

#include "utils/output.h"
#include "utils/format_text.h"

namespace utils {

// Finds a value in decoded JSON by a path of text keys and integer indexes, and renders values as
// text. GetVal hands the path to Walk, which consumes one key per level and uses IndexStep for
// arrays. A failed step ends the walk with one of these texts as its error. GetStringOrElse builds
// on GetVal and PlainValueText.
const std::string kErrWrongKey = "wrong key or invalid value";
const std::string kErrEmptyArray = "empty array";
const std::string kErrIndexOutOfRange = "index out of range";
const std::string kErrTypeNotSupport = "type not support";

namespace {

// Decoded JSON knows these kinds; numbers decode as float64.
const char* KindName(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "float64";
  return value.type_name();
}

Lookup IndexStep(const nlohmann::json& list, const PathKey& key) {
  const int64_t* index = std::get_if<int64_t>(&key);
  if (!index) return {std::nullopt, kErrWrongKey};
  if (list.empty()) return {std::nullopt, kErrEmptyArray};
  // Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and is
  // out of range.
  int64_t at = *index < 0 ? *index + static_cast<int64_t>(list.size()) : *index;
  if (at < 0 || at >= static_cast<int64_t>(list.size())) return {std::nullopt, kErrIndexOutOfRange};
  return {list[static_cast<size_t>(at)], ""};
}

// Arrays at the start are entered by recursion; from the first other value on, the loop takes the
// remaining keys, including those into nested arrays.
Lookup Walk(const nlohmann::json& value, const std::vector<PathKey>& path, size_t from) {
  if (value.is_array()) {
    if (from == path.size()) return {value, ""};
    const Lookup element = IndexStep(value, path[from]);
    if (!element.error.empty()) return element;
    return Walk(*element.value, path, from + 1);
  }
  std::optional<nlohmann::json> current = value.is_null() ? std::nullopt : std::optional<nlohmann::json>(value);
  for (size_t i = from; i < path.size(); ++i) {
    // A null or missing value is an error only when keys remain after it.
    if (!current) return {std::nullopt, kErrWrongKey};
    if (current->is_array()) {
      Lookup element = IndexStep(*current, path[i]);
      if (!element.error.empty()) return element;
      current = element.value->is_null() ? std::nullopt : element.value;
    } else if (current->is_object()) {
      const std::string* name = std::get_if<std::string>(&path[i]);
      if (!name) return {std::nullopt, kErrWrongKey};  // an integer key does not fit a text-keyed map
      const auto member = current->find(*name);
      // The member is copied into a new optional before current is overwritten, which matters
      // because it lives inside current.
      current = member == current->end() || member->is_null() ? std::nullopt : std::optional<nlohmann::json>(*member);
    } else {
      // A text, number or boolean has nothing below it, yet the path goes on.
      PrintStdout(FormatText("# utils pkg ERR: %v: %s\n", kErrTypeNotSupport, KindName(*current)));
      return {std::nullopt, kErrTypeNotSupport};
    }
  }
  return {current, ""};
}

}  // namespace

// An empty error does not prove that a value was found: for {"a": null}, the path "a" gives
// neither, so callers must check both.
Lookup GetVal(const nlohmann::json& data, const std::vector<PathKey>& path) {
  Lookup result = Walk(data, path, 0);
  if (!result.value) return {std::nullopt, result.error};
  return result;
}

// Recurses into containers: {"b": ["x", true], "a": null} becomes map[a:<nil> b:[x true]]. Texts
// are not quoted at any depth.
std::string PlainValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return FormatText("%v", value.get<double>());
  if (value.is_null()) return "<nil>";
  std::string out = value.is_array() ? "[" : "map[";
  bool first = true;
  for (const auto& [key, member] : value.items()) {  // object members come sorted by key, as Go prints maps
    if (!first) out += " ";
    first = false;
    out += value.is_array() ? PlainValueText(member) : key + ":" + PlainValueText(member);
  }
  return out + "]";
}

// Errors, missing members and null all give the fallback; an empty text that is found is returned
// as it is.
std::string GetStringOrElse(const nlohmann::json& data, const std::string& fallback, const std::vector<PathKey>& path) {
  const Lookup found = GetVal(data, path);
  if (!found.error.empty() || !found.value) return fallback;
  return PlainValueText(*found.value);
}

bool InSlice(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

}  // namespace utils
