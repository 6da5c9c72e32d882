// The box web API client.
#include "boxes/box_web.h"

#include <utility>

#include "platform/http_client.h"
#include "json/json_decode.h"

namespace boxes {
namespace {

using platform::Error;
using platform::ErrorKind;

Error BadReply(std::string text) { return Error::Bare(ErrorKind::kMalformed, std::move(text)); }

// The box list logs this text after "get overview: ".
Error DoesNotFit(const nlohmann::json& value, const std::string& where) {
  return BadReply(std::string("json: cannot read ") + value.type_name() + " as the object " + where);
}

// An object member, or none when it is absent or null.
platform::Result<std::optional<nlohmann::json>> ObjectMember(const nlohmann::json& payload, const char* name) {
  // The caller must already have checked that payload is an object. An empty optional is a success
  // here, so callers have to tell it apart from a failed result.
  const auto member = payload.find(name);
  if (member == payload.end() || member->is_null()) return std::optional<nlohmann::json>();
  if (!member->is_object()) return DoesNotFit(*member, std::string("Overview.") + name);
  return std::optional<nlohmann::json>(*member);
}

}  // namespace

// The checks run in a fixed order: JSON syntax, envelope type, the type of code, the type of msg,
// and only then the value of code. A msg of the wrong type therefore fails the answer even when
// code is 200.
platform::Result<nlohmann::json> DecodeApiResponse(const std::string& body) {
  const platform::Result<nlohmann::json> decoded = json_codec::DecodeJson(body);
  if (!decoded) return BadReply("invalid character in box answer: not JSON");
  const nlohmann::json& envelope = *decoded;
  // A null envelope gets the same text as an object without code and msg, which would reach the
  // code test below with 0 and an empty message.
  if (envelope.is_null()) return BadReply("设备异常, 错误：");
  if (!envelope.is_object())
    return BadReply(std::string("json: cannot unmarshal ") + envelope.type_name() + " into Go value of type ApiResponse");
  // A missing or null code stays 0, which is not 200, so such an answer is refused.
  int64_t code = 0;
  std::string msg;
  const auto codeMember = envelope.find("code");
  if (codeMember != envelope.end() && !codeMember->is_null()) {
    // Only JSON integers pass: 200 is accepted, while 200.0 and "200" are errors.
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
  // An absent data member becomes a null payload and still counts as success. DecodeOverview turns
  // that into an empty overview, whereas FetchCloudSettings rejects it.
  return data == envelope.end() ? nlohmann::json(nullptr) : *data;
}

platform::Result<nlohmann::json> RequestDeviceApi(const std::string& method, const std::string& host, const std::string& path,
                                                  const std::map<std::string, std::string>& headers,
                                                  const std::optional<std::string>& body, std::chrono::nanoseconds timeout) {
  // The path is appended right after "/api/", so it must come without a leading slash, as
  // "overview" does.
  const auto answer = platform::HttpRequest(method, "http://" + host + "/api/" + path, headers, body, timeout);
  if (!answer) return answer.Failure();
  return DecodeApiResponse(*answer);
}

// The first member that does not fit fails the whole overview, in the order the members are read:
// the payload, baseinfo, interface, usb, then usb's ports by name.
platform::Result<Overview> DecodeOverview(const nlohmann::json& payload) {
  Overview overview;
  // No payload is a valid, empty overview, so callers must expect each of the three members to be
  // missing.
  if (payload.is_null()) return overview;
  if (!payload.is_object()) return DoesNotFit(payload, "Overview");
  // The table order is the order of checking, which decides the member named in the error when
  // several do not fit. The pointers lead into the local overview, so each pass of the loop fills
  // one of its fields.
  const std::pair<const char*, std::optional<nlohmann::json>*> members[] = {
      {"baseinfo", &overview.baseInfo}, {"interface", &overview.interfaceInfo}, {"usb", &overview.usb}};
  for (const auto& [name, out] : members) {
    auto member = ObjectMember(payload, name);
    if (!member) return member.Failure();
    *out = std::move(*member);
  }
  if (!overview.usb) return overview;
  // The JSON object iterates its keys in sorted order, so of several bad ports the first by name
  // is reported. A null port is accepted and stays in the object as null, so code that reads a
  // port has to allow for it.
  for (const auto& [port, value] : overview.usb->items()) {
    if (!value.is_object() && !value.is_null()) return DoesNotFit(value, "Overview.usb." + port);
  }
  return overview;
}

platform::Result<Overview> FetchOverview(const std::string& host, std::chrono::nanoseconds timeout) {
  const auto answer = RequestDeviceApi("GET", host, "overview", {}, std::nullopt, timeout);
  if (!answer) return answer.Failure();
  return DecodeOverview(*answer);
}

platform::Result<nlohmann::json> FetchCloudSettings(const std::string& host, const std::string& password,
                                                    std::chrono::nanoseconds timeout) {
  auto answer = RequestDeviceApi("GET", host, "service/cloud/config", {{"password", password}}, std::nullopt, timeout);
  // The test on answer comes first because a failed result has no value to inspect; that failure
  // is then returned unchanged. A null payload is not an object and ends here as an error.
  if (answer && !answer->is_object()) return BadReply("cloud settings are not a JSON object");
  return answer;
}

}  // namespace boxes
