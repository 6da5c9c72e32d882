// The box web API client.
#include "boxes/box_web.h"

#include "platform/http_client.h"
#include "utils/json_decode.h"
#include "utils/values.h"

namespace boxes {
namespace {

ApiResult BadReply(std::string text) {
  return {nullptr, platform::Error::Bare(platform::ErrorKind::kMalformed, std::move(text))};
}

[[noreturn]] void DoesNotFit(const nlohmann::json& value, const std::string& where) {
  throw nlohmann::json::type_error::create(302, std::string("cannot read ") + value.type_name() + " as the object " + where,
                                           &value);
}

// An object member that may be absent or null.
void ReadObjectMember(const nlohmann::json& payload, const char* name, std::optional<nlohmann::json>& out) {
  const auto member = payload.find(name);
  if (member == payload.end() || member->is_null()) return;
  if (!member->is_object()) DoesNotFit(*member, std::string("Overview.") + name);
  out = *member;
}

}  // namespace

// Read through utils::Clone: a member that does not fit fails the whole overview.
void from_json(const nlohmann::json& payload, Overview& overview) {
  if (payload.is_null()) return;
  if (!payload.is_object()) DoesNotFit(payload, "Overview");
  ReadObjectMember(payload, "baseinfo", overview.Baseinfo);
  ReadObjectMember(payload, "interface", overview.Interface);
  ReadObjectMember(payload, "usb", overview.Usb);
  if (!overview.Usb) return;
  for (const auto& [port, value] : overview.Usb->items()) {
    if (!value.is_object() && !value.is_null()) DoesNotFit(value, "Overview.usb." + port);
  }
}

ApiResult DecodeApiResponse(const std::string& body) {
  nlohmann::json envelope;
  if (!utils::DecodeJson(body, envelope).empty()) return BadReply("invalid character in box answer: not JSON");
  if (envelope.is_null()) return BadReply("设备异常, 错误：");
  if (!envelope.is_object())
    return BadReply(std::string("json: cannot unmarshal ") + envelope.type_name() + " into Go value of type ApiResponse");
  int64_t code = 0;
  std::string msg;
  const auto codeMember = envelope.find("code");
  if (codeMember != envelope.end() && !codeMember->is_null()) {
    if (!codeMember->is_number_integer())
      return BadReply("json: cannot unmarshal " + codeMember->dump() + " into Go struct field ApiResponse.code of type int");
    code = codeMember->get<int64_t>();
  }
  const auto msgMember = envelope.find("msg");
  if (msgMember != envelope.end() && !msgMember->is_null()) {
    if (!msgMember->is_string())
      return BadReply("json: cannot unmarshal " + std::string(msgMember->type_name()) +
                      " into Go struct field ApiResponse.msg of type string");
    msg = msgMember->get<std::string>();
  }
  if (code != 200) return BadReply("设备异常, 错误：" + msg);
  const auto data = envelope.find("data");
  return {data == envelope.end() ? nlohmann::json(nullptr) : *data, {}};
}

ApiResult RequestDeviceApi(const std::string& method, const std::string& host, const std::string& path,
                           const std::map<std::string, std::string>& headers, const std::optional<std::string>& body,
                           std::chrono::nanoseconds timeout) {
  const auto answer = platform::HttpRequest(method, "http://" + host + "/api/" + path, headers, body, timeout);
  if (!answer) return {nullptr, answer.Failure()};
  return DecodeApiResponse(*answer);
}

Overview DecodeOverview(const nlohmann::json& payload) {
  Overview overview;
  std::string error = utils::Clone(payload, overview);
  if (error.empty()) return overview;
  // The decoder's message without its "[json.exception.type_error.302] " tag.
  const size_t tagEnd = error.rfind("] ", error.find(' '));
  if (error.front() == '[' && tagEnd != std::string::npos) error.erase(0, tagEnd + 2);
  return Overview{{}, {}, {}, platform::Error::Bare(platform::ErrorKind::kMalformed, "json: " + error)};
}

Overview getOverview(const std::string& host, std::chrono::nanoseconds timeout) {
  const ApiResult answer = RequestDeviceApi("GET", host, "overview", {}, std::nullopt, timeout);
  if (answer.error) return Overview{{}, {}, {}, answer.error};
  return DecodeOverview(answer.data);
}

ApiResult getCloud(const std::string& host, const std::string& password, std::chrono::nanoseconds timeout) {
  ApiResult answer = RequestDeviceApi("GET", host, "service/cloud/config", {{"password", password}}, std::nullopt, timeout);
  if (answer.error) return answer;
  if (!answer.data.is_object()) return BadReply("cloud settings are not a JSON object");
  return answer;
}

}  // namespace boxes
