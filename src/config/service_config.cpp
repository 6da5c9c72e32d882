// JSON form of the configuration record.
#include "config/service_config.h"

#include "utils/json_decode.h"
#include "utils/json_text.h"
#include "utils/text.h"

namespace config {
namespace {

using Json = nlohmann::ordered_json;
using utils::MemberNameMatches;

Json ListToJson(const TextList& list) { return list ? Json(*list) : Json(nullptr); }

std::string TypeError(const Json& value, const char* member, const char* type) {
  return std::string("cannot decode ") + value.type_name() + " into member \"" + member + "\" of type " + type;
}

std::string DecodeBool(const Json& value, bool& out) {
  if (value.is_null()) return "";
  if (!value.is_boolean()) return TypeError(value, "autoStart", "boolean");
  out = value.get<bool>();
  return "";
}

std::string DecodeInt64(const Json& value, int64_t& out) {
  if (value.is_null()) return "";
  // Only an integer literal that fits counts; 5e9 or 5000000000.0 do not.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return "";
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return "";
  }
  if (value.is_number()) return "number " + value.dump() + " does not fit member \"connectTimeout\" of type int64";
  return TypeError(value, "connectTimeout", "int64");
}

std::string DecodeList(const Json& value, const char* member, TextList& out) {
  if (value.is_null()) {
    out.reset();
    return "";
  }
  if (!value.is_array()) return TypeError(value, member, "list of texts");
  std::vector<std::string> items;
  std::string error;
  for (const auto& item : value) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      items.emplace_back();  // null leaves an empty text, as does a mistyped entry with its error
      if (!item.is_null() && error.empty()) error = TypeError(item, member, "text");
    }
  }
  out = std::move(items);
  return error;
}

std::string DecodeMember(const std::string& key, const Json& value, ServiceConfig& record) {
  if (MemberNameMatches(key, "autoStart")) return DecodeBool(value, record.autoStart);
  if (MemberNameMatches(key, "manualBox")) return DecodeList(value, "manualBox", record.manualBox);
  if (MemberNameMatches(key, "autoConnectList")) return DecodeList(value, "autoConnectList", record.autoConnectList);
  if (MemberNameMatches(key, "autoDisconnectList")) {
    return DecodeList(value, "autoDisconnectList", record.autoDisconnectList);
  }
  if (MemberNameMatches(key, "connectTimeout")) return DecodeInt64(value, record.connectTimeout);
  return "";
}

}  // namespace

ServiceConfig DefaultConfig() {
  ServiceConfig record;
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

std::string EncodeConfig(const ServiceConfig& record) { return utils::ToJsonText(ConfigToJson(record)); }

platform::Error DecodeConfigInto(std::string_view text, ServiceConfig& record) {
  const auto malformed = [](std::string why) { return platform::Error::Bare(platform::ErrorKind::kMalformed, std::move(why)); };
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return malformed("unexpected end of JSON input");
  Json document;
  const std::string decodeError = utils::DecodeJson(text, document);
  if (!decodeError.empty()) return malformed("invalid JSON: " + decodeError);
  if (document.is_null()) return {};
  if (!document.is_object())
    return malformed(std::string("cannot decode ") + document.type_name() + " into the configuration record");
  std::string firstError;
  for (const auto& [key, value] : document.items()) {
    std::string error = DecodeMember(key, value, record);
    if (firstError.empty()) firstError = std::move(error);
  }
  return firstError.empty() ? platform::Error() : malformed(firstError);
}

}  // namespace config
