// Path lookups over decoded JSON.
#include "json/values.h"

#include "utils/format_text.h"

namespace json_codec {

// Walks a decoded JSON value one path key at a time and turns what it finds into text. GetVal
// hands over to Walk, which sends each list step through IndexStep and looks up map members
// itself. Results have three outcomes: a value, nothing, or a kMalformed error carrying one of
// these texts. GetStringOrElse folds the last two into its fallback.
const std::string kErrWrongKey = "wrong key or invalid value";
const std::string kErrEmptyArray = "empty array";
const std::string kErrIndexOutOfRange = "index out of range";
const std::string kErrTypeNotSupport = "type not support";

namespace {

using Found = platform::Result<std::optional<nlohmann::json>>;

Found Misfit(const std::string& text) { return platform::Error::Bare(platform::ErrorKind::kMalformed, text); }

// The key's type is checked before the list's size, so a text key on an empty list gives
// kErrWrongKey, not kErrEmptyArray. With three elements, -1 becomes 2, while -4 becomes -1 and is
// out of range.
Found IndexStep(const nlohmann::json& list, const PathKey& key) {
  const int64_t* index = std::get_if<int64_t>(&key);
  if (!index) return Misfit(kErrWrongKey);
  if (list.empty()) return Misfit(kErrEmptyArray);
  int64_t at = *index < 0 ? *index + static_cast<int64_t>(list.size()) : *index;
  if (at < 0 || at >= static_cast<int64_t>(list.size())) return Misfit(kErrIndexOutOfRange);
  return std::optional<nlohmann::json>(list[static_cast<size_t>(at)]);
}

Found Walk(const nlohmann::json& value, const std::vector<PathKey>& path, size_t from) {
  if (value.is_array()) {
    if (from == path.size()) return std::optional<nlohmann::json>(value);
    const Found element = IndexStep(value, path[from]);
    if (!element) return element;
    return Walk(**element, path, from + 1);
  }
  // From here an empty optional stands for both null and a missing member.
  std::optional<nlohmann::json> current = value.is_null() ? std::nullopt : std::optional<nlohmann::json>(value);
  for (size_t i = from; i < path.size(); ++i) {
    if (!current) return Misfit(kErrWrongKey);
    if (current->is_array()) {
      Found element = IndexStep(*current, path[i]);
      if (!element) return element;
      current = (*element)->is_null() ? std::nullopt : std::move(*element);
    } else if (current->is_object()) {
      const std::string* name = std::get_if<std::string>(&path[i]);
      if (!name) return Misfit(kErrWrongKey);  // an integer key does not fit a text-keyed map
      const auto member = current->find(*name);
      // Finding nothing is not yet an error; only a further key makes it one. For {"a":null}, the
      // path "a" gives nothing, while "a", "b" fails with kErrWrongKey.
      current = member == current->end() || member->is_null() ? std::nullopt : std::optional<nlohmann::json>(*member);
    } else {
      return Misfit(kErrTypeNotSupport);
    }
  }
  return current;
}

}  // namespace

platform::Result<std::optional<nlohmann::json>> GetVal(const nlohmann::json& data, const std::vector<PathKey>& path) {
  return Walk(data, path, 0);
}

// Recurses through lists and maps: {"b":[1,true],"a":null} gives map[a:<nil> b:[1 true]]. Texts
// inside are neither quoted nor escaped.
std::string PlainValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return utils::FormatText("%v", value.get<double>());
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

// An empty text that is found is returned as it is, not replaced by fallback.
std::string GetStringOrElse(const nlohmann::json& data, const std::string& fallback, const std::vector<PathKey>& path) {
  const auto found = GetVal(data, path);
  if (!found || !*found) return fallback;
  return PlainValueText(**found);
}

bool InSlice(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

}  // namespace json_codec
