// Configuration endpoints.
#include "api/config_handlers.h"

#include <algorithm>

#include "api/body_decoding.h"
#include "api/change_guard.h"
#include "api/envelope.h"
#include "events/local_events.h"
#include "json/json_decode.h"

namespace api {
namespace {

void Answer(Context& context, int code, const std::string& msg) {
  WriteEnvelope(context, {code, msg, std::nullopt, std::nullopt});
}

std::string TextMember(const std::map<std::string, std::string>& body, const char* name) {
  const auto found = body.find(name);
  return found == body.end() ? "" : found->second;
}

std::string StringMember(const nlohmann::json& body, const char* name) {
  const auto found = body.find(name);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

// Only the JSON value true counts; the text "true" does not.
bool TrueMember(const nlohmann::json& body, const char* name) {
  const auto found = body.find(name);
  return found != body.end() && found->is_boolean() && found->get<bool>();
}

bool Holds(const config::TextList& list, const std::string& text) {
  return list && std::find(list->begin(), list->end(), text) != list->end();
}

// The list without every entry equal to text. Built afresh, so a list left empty is stored as
// null, as a list that never held an entry is.
config::TextList Without(const config::TextList& list, const std::string& text) {
  config::TextList rebuilt;
  if (!list) return rebuilt;
  for (const auto& entry : *list) {
    if (entry == text) continue;
    if (!rebuilt) rebuilt.emplace();
    rebuilt->push_back(entry);
  }
  return rebuilt;
}

void Append(config::TextList& list, const std::string& text) {
  if (!list) list.emplace();
  list->push_back(text);
}

void SetMark(config::TextList& list, const std::string& key, bool marked) {
  if (!marked) {
    list = Without(list, key);
  } else if (!Holds(list, key)) {
    Append(list, key);
  }
}

// Go's decoder applies the body's members to the record in turn and refuses the body for the
// first member it cannot apply, even when a later member of the same name would do. The
// configuration's own decoder reads a tree that keeps only a name's last value, so it is given
// the members one at a time.
bool ApplyConfigBody(const std::string& body, config::ServiceConfig& record) {
  const auto decoded = json_codec::DecodeJsonMembers(body);
  if (!decoded || !decoded->value.is_object()) return !config::DecodeConfigInto(body, record);
  for (const auto& [name, value] : decoded->members) {
    nlohmann::json member = nlohmann::json::object();
    member[name] = value;
    if (config::DecodeConfigInto(member.dump(), record)) return false;
  }
  return true;
}

// A change that the file could not take gets the answer of an unexpected error, the one native
// result 1 gets: the front-end already shows its text for a step that failed inside the service.
// The change itself stays in memory (config::ConfigStore::Update says why), and the store has
// logged the failure.
void AnswerNotSaved(Context& context) { Answer(context, 502, "发生意外错误"); }

// The answer to a change the record took (saved or not) without data, and its event: the record
// changed in memory either way, and readers see it at once.
void AnswerChange(Context& context, const config::ChangeResult& change, const char* what) {
  events::Publish(events::kConfigChanged, WithCaller({{"what", what}}, context));
  if (change.outcome == config::ChangeOutcome::kNotSaved) return AnswerNotSaved(context);
  Answer(context, 200, "success");
}

}  // namespace

void GetConfig(Services& services, Context& context) {
  Envelope envelope;
  envelope.dataJson = config::EncodeConfig(services.config.Snapshot());
  WriteEnvelope(context, envelope);
}

void PostConfig(Services& services, Context& context) {
  const config::ChangeResult change =
      services.config.Update([&](config::ServiceConfig& record) { return ApplyConfigBody(context.request.body, record); });
  if (!change.Changed()) return Answer(context, 502, "格式错误");
  events::Publish(events::kConfigChanged, WithCaller({{"what", "settings"}}, context));
  if (change.outcome == config::ChangeOutcome::kNotSaved) return AnswerNotSaved(context);
  Envelope envelope;
  envelope.dataJson = config::EncodeConfig(change.record);
  WriteEnvelope(context, envelope);
}

void AddIp(Services& services, Context& context) {
  const auto body = BindTextMap(context);
  if (!body) return;
  const std::string remoteIp = TextMember(*body, "remoteIp");
  if (!services.boxWeb.fetchOverview(remoteIp, services.BoxTimeout())) {
    return Answer(context, 502, "连接设备失败，请检查是否输入错误");
  }
  const config::ChangeResult change = services.config.Update([&](config::ServiceConfig& record) {
    if (Holds(record.manualBox, remoteIp)) return false;
    Append(record.manualBox, remoteIp);
    return true;
  });
  if (!change.Changed()) return Answer(context, 503, "数据已存在");
  AnswerChange(context, change, "manualBoxes");
}

void DelIp(Services& services, Context& context) {
  const auto body = BindTextMap(context);
  if (!body) return;
  const std::string remoteIp = TextMember(*body, "remoteIp");
  const config::ChangeResult change = services.config.Update([&](config::ServiceConfig& record) {
    if (!Holds(record.manualBox, remoteIp)) return false;
    record.manualBox = Without(record.manualBox, remoteIp);
    return true;
  });
  if (!change.Changed()) return Answer(context, 503, "数据不存在");
  AnswerChange(context, change, "manualBoxes");
}

void SetDeviceAuto(Services& services, Context& context) {
  const auto body = BindValueMap(context);
  if (!body) return;
  const std::string remoteIp = StringMember(*body, "remoteIp");
  const std::string busid = StringMember(*body, "busid");
  if (remoteIp.empty() || busid.empty()) return Answer(context, 403, "参数必填");
  const std::string key = attach::DeviceKey(remoteIp, busid);
  const bool autoConnect = TrueMember(*body, "autoConnect");
  const bool autoDisconnect = TrueMember(*body, "autoDisconnect");
  const config::ChangeResult change = services.config.Update([&](config::ServiceConfig& record) {
    SetMark(record.autoConnectList, key, autoConnect);
    SetMark(record.autoDisconnectList, key, autoDisconnect);
    return true;
  });
  AnswerChange(context, change, "deviceAuto");
}

}  // namespace api
