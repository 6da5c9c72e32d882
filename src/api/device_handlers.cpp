// Device operation endpoints.
#include "api/device_handlers.h"

#include <cstdlib>
#include <optional>

#include "api/change_guard.h"
#include "api/compatibility.h"
#include "api/envelope.h"
#include "boxes/attached_port.h"
#include "events/local_events.h"
#include "logging/diagnostics.h"
#include "reconnect/keeper.h"
#include "json/json_text.h"

namespace api {
namespace {

constexpr const char* kResultZero = R"({"result":0})";

// Starts as the base parameter failure and names the first missing parameter, in order.
bool MissingParameter(Context& context, std::initializer_list<std::pair<const char*, const char*>> required) {
  Envelope envelope{403, "参数校验失败", {}, {}};
  for (const auto& [name, message] : required) {
    if (context.request.Query(name).empty()) {
      envelope.msg = message;
      WriteEnvelope(context, envelope);
      return true;
    }
  }
  return false;
}

void AnswerSuccess(Context& context) { WriteEnvelope(context, {200, "success", std::string(kResultZero), {}}); }

// The port of a detach: "*" for every port, else the number at the start of the text (blanks and
// a sign allowed, as strtol reads it); kBadArgument when the text holds no number.
platform::Result<std::optional<int>> ParsePortText(const std::string& text) {
  if (text == "*") return std::optional<int>{};
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return platform::Error::Bare(platform::ErrorKind::kBadArgument, "invalid port: " + text);
  return std::optional<int>{static_cast<int>(value)};
}

// The user lets go of the device: it is not attached again, even when this request is answered busy
// because an attempt to attach it again is under way.
void ForgetIntent(Services& services, const std::string& ip, const std::string& busid) {
  if (services.keeper) services.keeper->Unwant(ip, busid);
}

nlohmann::ordered_json ToJson(const reconnect::WantedDevice& device) {
  nlohmann::ordered_json out;
  out["key"] = device.key;
  out["state"] = device.state == reconnect::State::kAttached ? "attached" : "waiting";
  out["attempts"] = device.attempts;
  out["lastError"] = device.lastError;
  out["nextAttemptInMs"] = device.nextAttemptInMs ? nlohmann::ordered_json(*device.nextAttemptInMs) : nullptr;
  return out;
}

}  // namespace

void Attach(Services& services, Context& context) {
  const std::string ip = context.request.Query("ip");
  const std::string busid = context.request.Query("busid");
  // "no found" as the front-end matches it.
  if (!services.devices.operations->CanCarryTraffic()) return WriteEnvelope(context, {404, "attacher.exe no found", {}, {}});
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}})) return;
  const std::string key = attach::DeviceKey(ip, busid);
  // 20000 and the auto-connect text whoever holds the key: the front-end waits and retries on 20000.
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {20000, "正在自动连接中，请稍后再试", {}, {}});
  attach::ReleaseOnExit release(services.devices.locks.Lock(key));
  const auto attached = services.devices.operations->Attach(ip, busid);
  if (!attached) return WriteEnvelope(context, AttachFailureAnswer(attached.Failure(), busid));
  services.devices.portNum.fetch_add(1);
  if (services.keeper) services.keeper->Want(ip, busid, {});
  events::Publish(events::kPortsChanged, WithCaller({{"action", "attach"}, {"ip", ip}, {"busid", busid}}, context));
  AnswerSuccess(context);
}

void ForceDetach(Services& services, Context& context) {
  const std::string ip = context.request.Query("ip");
  const std::string busid = context.request.Query("busid");
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}})) return;
  ForgetIntent(services, ip, busid);
  const std::string key = attach::DeviceKey(ip, busid);
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {403, "正在处理中，请稍后再试", {}, {}});
  attach::ReleaseOnExit release(services.devices.locks.Lock(key));
  if (const platform::Error failure = services.devices.operations->Release({ip, busid}))
    return WriteEnvelope(context, ReleaseFailureAnswer(failure));
  events::Publish(events::kPortsChanged, WithCaller({{"action", "force_detach"}, {"ip", ip}, {"busid", busid}}, context));
  AnswerSuccess(context);
}

void Detach(Services& services, Context& context) {
  const std::string ip = context.request.Query("ip");
  const std::string busid = context.request.Query("busid");
  const std::string port = context.request.Query("port");
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}, {"port", "port参数必填"}})) return;
  ForgetIntent(services, ip, busid);
  const std::string key = attach::DeviceKey(ip, busid);
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {403, "正在处理中，请稍后再试", {}, {}});
  attach::ReleaseOnExit release(services.devices.locks.Lock(key));
  const auto number = ParsePortText(port);
  if (!number) {
    logging::DiagnoseError("invalid port: " + port);
    return WriteEnvelope(context, BadPortAnswer());
  }
  if (const platform::Error failure = services.devices.operations->Detach(*number, attach::BoxDevice{ip, busid}))
    return WriteEnvelope(context, DetachFailureAnswer(failure));
  events::Publish(events::kPortsChanged,
                  WithCaller({{"action", "detach"}, {"ip", ip}, {"busid", busid}, {"port", port}}, context));
  AnswerSuccess(context);
}

void Port(Services& services, Context& context) {
  const auto listed = services.devices.operations->List();
  if (!listed) return WriteEnvelope(context, ListFailureAnswer(listed.Failure()));
  nlohmann::ordered_json list = nullptr;  // no port attached encodes as null
  for (const auto& device : *listed) list.push_back(boxes::ToJson(boxes::ToAttachedPort(device)));
  WriteEnvelope(context, {200, "success", json_codec::ToJsonText(list), 0});
}

void Reconnect(Services& services, Context& context) {
  if (!services.keeper) return WriteEnvelope(context, {404, "reconnect is off", {}, {}});
  nlohmann::ordered_json list = nullptr;  // nothing wanted encodes as null
  for (const auto& device : services.keeper->Snapshot()) list.push_back(ToJson(device));
  WriteEnvelope(context, {200, "success", json_codec::ToJsonText(list), {}});
}

}  // namespace api
