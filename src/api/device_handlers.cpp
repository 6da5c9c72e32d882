// Device operation endpoints.
#include "api/device_handlers.h"

#include <cstdlib>

#include "api/change_guard.h"
#include "api/envelope.h"
#include "devices/attach_refusal.h"
#include "devices/connected_ports.h"
#include "events/local_events.h"
#include "native/native.h"
#include "reconnect/keeper.h"
#include "utils/json_text.h"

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

// result is any entry point's result; ErrWrapper answers each number alike whichever call gave it.
void AnswerResult(Context& context, int result) {
  if (result == 0) return WriteEnvelope(context, {200, "success", std::string(kResultZero), {}});
  const auto [code, msg] = ErrWrapper(result);
  WriteEnvelope(context, {code, msg, {}, {}});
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
  if (services.devices.native.check_attacher() != ATTACHER_PRESENT)
    return WriteEnvelope(context, {404, "attacher.exe no found", {}, {}});
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}})) return;
  const std::string key = devices::DeviceKey(ip, busid);
  // 20000 and the auto-connect text whoever holds the key: the front-end waits and retries on 20000.
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {20000, "正在自动连接中，请稍后再试", {}, {}});
  devices::ReleaseOnExit release(services.devices.locks.Lock(key));
  int code = 0;
  const int result = services.devices.native.attach_device(ip.c_str(), busid.c_str(), nullptr, &code, 1);
  if (result == ATTACH_OK) {
    services.devices.portNum.fetch_add(1);
    if (services.keeper) services.keeper->Want(ip, busid, {});
    events::Publish(events::kPortsChanged, WithCaller({{"action", "attach"}, {"ip", ip}, {"busid", busid}}, context));
    return AnswerResult(context, ATTACH_OK);
  }
  if (result == ATTACH_REFUSED) {
    const int refusal = devices::RefusalCodeFor(code);
    return WriteEnvelope(context, {refusal, devices::RefusalMessage(refusal, busid), {}, {}});
  }
  AnswerResult(context, result);
}

void ForceDetach(Services& services, Context& context) {
  const std::string ip = context.request.Query("ip");
  const std::string busid = context.request.Query("busid");
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}})) return;
  ForgetIntent(services, ip, busid);
  const std::string key = devices::DeviceKey(ip, busid);
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {403, "正在处理中，请稍后再试", {}, {}});
  devices::ReleaseOnExit release(services.devices.locks.Lock(key));
  const int result = services.devices.native.send_detach(ip.c_str(), busid.c_str());
  if (result == 0)
    events::Publish(events::kPortsChanged, WithCaller({{"action", "force_detach"}, {"ip", ip}, {"busid", busid}}, context));
  AnswerResult(context, result);
}

void Detach(Services& services, Context& context) {
  const std::string ip = context.request.Query("ip");
  const std::string busid = context.request.Query("busid");
  const std::string port = context.request.Query("port");
  if (MissingParameter(context, {{"ip", "ip参数必填"}, {"busid", "busid参数必填"}, {"port", "port参数必填"}})) return;
  ForgetIntent(services, ip, busid);
  const std::string key = devices::DeviceKey(ip, busid);
  if (services.devices.locks.IsLocked(key)) return WriteEnvelope(context, {403, "正在处理中，请稍后再试", {}, {}});
  devices::ReleaseOnExit release(services.devices.locks.Lock(key));
  const int result = services.devices.native.detach_port(port.c_str(), ip.c_str(), busid.c_str());
  if (result == 0) {
    events::Publish(events::kPortsChanged,
                    WithCaller({{"action", "detach"}, {"ip", ip}, {"busid", busid}, {"port", port}}, context));
  }
  AnswerResult(context, result);
}

void Port(Services& services, Context& context) {
  const auto [result, ports] = devices::ListAttachedPorts(services.devices.native);
  if (result != LIST_OK) return AnswerResult(context, result);
  nlohmann::ordered_json list = nullptr;  // no port attached encodes as null
  for (const auto& port : ports) list.push_back(devices::ToJson(port));
  WriteEnvelope(context, {200, "success", utils::ToJsonText(list), 0});
}

void Reconnect(Services& services, Context& context) {
  if (!services.keeper) return WriteEnvelope(context, {404, "reconnect is off", {}, {}});
  nlohmann::ordered_json list = nullptr;  // nothing wanted encodes as null
  for (const auto& device : services.keeper->Snapshot()) list.push_back(ToJson(device));
  WriteEnvelope(context, {200, "success", utils::ToJsonText(list), {}});
}

}  // namespace api
