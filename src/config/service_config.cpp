// JSON form of the configuration record.
#include "config/service_config.h"

#include "json/json_decode.h"
#include "json/json_text.h"
#include "utils/text.h"

namespace config {
namespace {

using Json = nlohmann::ordered_json;
using platform::Error;
using utils::MemberNameMatches;

// Turns the configuration record into JSON and back. Encoding writes the members in a fixed order,
// with an unset list as null. Decoding parses the whole text first, then hands the top-level
// members one at a time to DecodeMember, which picks the field by name and lets a decoder for its
// type check and store the value. A bad member does not stop the ones after it; the first error is
// kept and returned at the end.
Json ListToJson(const TextList& list) { return list ? Json(*list) : Json(nullptr); }

// Every failure here is the configuration's callers' text, as Go's decoder words it.
Error Malformed(std::string text) { return Error::Bare(platform::ErrorKind::kMalformed, std::move(text)); }

Error TypeError(const Json& value, const char* member, const char* type) {
  return Malformed(std::string("cannot decode ") + value.type_name() + " into member \"" + member + "\" of type " + type);
}

Error DecodeBool(const Json& value, bool& out) {
  // Null is accepted and leaves the flag as it was, unlike a list, which null resets.
  if (value.is_null()) return {};
  if (!value.is_boolean()) return TypeError(value, "autoStart", "boolean");
  out = value.get<bool>();
  return {};
}

Error DecodeInt64(const Json& value, int64_t& out) {
  if (value.is_null()) return {};
  // Only an integer literal that fits counts; 5e9 or 5000000000.0 do not.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return {};
  }
  // The parser hands over non-negative integers as unsigned, so an ordinary 5000000000 arrives
  // here. The bound keeps the cast from wrapping: 9223372036854775808 is one too many and falls
  // through to the error below.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  if (value.is_number()) return Malformed("number " + value.dump() + " does not fit member \"connectTimeout\" of type int64");
  return TypeError(value, "connectTimeout", "int64");
}

// A list is taken even with a mistyped entry, which the failure then names.
Error DecodeList(const Json& value, const char* member, TextList& out) {
  if (value.is_null()) {
    // Unset rather than empty, so that the list is written as null again and not as [].
    out.reset();
    return {};
  }
  if (!value.is_array()) return TypeError(value, member, "list of texts");
  std::vector<std::string> items;
  Error firstError;
  for (const auto& item : value) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      items.emplace_back();  // null leaves an empty text, as does a mistyped entry with its error
      // Only the first mistyped entry is reported: ["a", 7, null, true] gives four entries, "a"
      // and three empty texts, with an error about the number alone.
      if (!item.is_null() && !firstError) firstError = TypeError(item, member, "text");
    }
  }
  out = std::move(items);
  return firstError;
}

Error DecodeMember(const std::string& key, const Json& value, ServiceConfig& record) {
  if (MemberNameMatches(key, "autoStart")) return DecodeBool(value, record.autoStart);
  if (MemberNameMatches(key, "manualBox")) return DecodeList(value, "manualBox", record.manualBox);
  if (MemberNameMatches(key, "autoConnectList")) return DecodeList(value, "autoConnectList", record.autoConnectList);
  if (MemberNameMatches(key, "autoDisconnectList")) {
    return DecodeList(value, "autoDisconnectList", record.autoDisconnectList);
  }
  if (MemberNameMatches(key, "connectTimeout")) return DecodeInt64(value, record.connectTimeout);
  return {};
}

}  // namespace

ServiceConfig DefaultConfig() {
  ServiceConfig record;
  // Must be set here, since the struct's own 0 would mean no limit.
  record.connectTimeout = kDefaultConnectTimeout;
  return record;
}

nlohmann::ordered_json ConfigToJson(const ServiceConfig& record) {
  Json out = Json::object();
  out["autoStart"] = record.autoStart;
  out["manualBox"] = ListToJson(record.manualBox);
  out["autoConnectList"] = ListToJson(record.autoConnectList);
  out["autoDisconnectList"] = ListToJson(record.autoDisconnectList);
  out["connectTimeout"] = record.connectTimeout;
  return out;
}

std::string EncodeConfig(const ServiceConfig& record) { return json_codec::ToJsonText(ConfigToJson(record)); }

platform::Error DecodeConfigInto(std::string_view text, ServiceConfig& record) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Malformed("unexpected end of JSON input");
  const platform::Result<Json> decoded = json_codec::DecodeOrderedJson(text);
  if (!decoded) return Malformed("invalid JSON: " + decoded.Failure().Message());
  const Json& document = *decoded;
  if (document.is_null()) return {};
  if (!document.is_object())
    return Malformed(std::string("cannot decode ") + document.type_name() + " into the configuration record");
  Error firstError;
  // Names differing only in letter case are separate members here, so both reach the same field
  // and the later one wins.
  for (const auto& [key, value] : document.items()) {
    Error error = DecodeMember(key, value, record);
    // With {"autoStart": 1, "connectTimeout": 7} the autoStart error is returned, yet the timeout
    // has become 7.
    if (!firstError) firstError = std::move(error);
  }
  return firstError;
}

}  // namespace config
