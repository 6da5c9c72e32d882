// The change guard, its refusal and audit lines, and GET /api/whoami.
#include "api/change_guard.h"

#include <utility>

#include "api/body_decoding.h"
#include "api/envelope.h"
#include "json/json_text.h"

namespace api {
namespace {

// What one value of a request may take of an audit line, and the line's subject as a whole.
constexpr size_t kMaxValueBytes = 100;
// A settings request may name many members, each within kMaxValueBytes, so the joined subject
// needs a limit of its own.
constexpr size_t kMaxSubjectBytes = 300;

// Bytes from outside, made safe for one line of the trail: control bytes (a line break would
// forge an entry) are written as \xNN, and a long value is cut.
std::string Printable(const std::string& text, size_t limit = kMaxValueBytes) {
  // Indexed by the upper and then the lower half of a byte: a line break, 0x0a, comes out as \x0a.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    // Tested before each byte is added, so an escape begun at 99 bytes still goes in whole and
    // gives 103. A text of exactly 100 plain bytes gets no ellipsis.
    if (out.size() >= limit) return out + "…";
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A value that is not a text is written as JSON, so a boolean true reads "true"; a missing member
// gives "".
std::string TextIn(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) return "";
  return member->is_string() ? member->get<std::string>() : member->dump();
}

std::string DeviceSubject(const std::string& ip, const std::string& busid) {
  return "device " + Printable(ip) + ":" + Printable(busid);
}

// The body's subject, decoded as the endpoint decodes it; nothing when it cannot be.
std::string BodySubject(const Request& request) {
  if (request.path == "/api/add_ip" || request.path == "/api/del_ip") {
    const auto fields = DecodeTextMap(request);
    if (!fields) return "";
    const auto ip = fields->find("remoteIp");
    return ip == fields->end() ? "" : "box " + Printable(ip->second);
  }
  const auto values = DecodeValueMap(request);
  if (!values || !values->is_object()) return "";
  if (request.path == "/api/set_device_auto") {
    return DeviceSubject(TextIn(*values, "remoteIp"), TextIn(*values, "busid")) +
           " autoConnect=" + Printable(TextIn(*values, "autoConnect")) +
           " autoDisconnect=" + Printable(TextIn(*values, "autoDisconnect"));
  }
  std::string names;
  // Only the names of the settings go into the trail, not their values.
  for (const auto& member : values->items()) names += (names.empty() ? "" : ", ") + Printable(member.key());
  return names.empty() ? "" : "settings " + names;
}

// The code the caller was answered: the envelope's, or the HTTP status of anything else.
int AnswerCode(const Response& response) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, and
  // the HTTP status is used instead.
  const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_object()) {
    const auto code = parsed.find("code");
    // get<int> throws on a text, so a code that is not an integer is passed over.
    if (code != parsed.end() && code->is_number_integer()) return code->get<int>();
  }
  return response.status;
}

}  // namespace

ChangeRule RuleForGroup(const std::string& group) {
  ChangeRule rule;
  rule.group = group;
  // Has to be worked out again for this group, because the member's default was computed for the
  // default group.
  rule.tellApart = platform::TellsCallersApart(group);
  return rule;
}

std::string ChangeRefusalText(const ChangeRule& rule) {
  const std::string who = std::string("forbidden: only ") + platform::AdministratorsName();
  if (rule.group.empty()) return who + " may change devices or settings";
  return who + " and members of the group " + rule.group + " may change devices or settings";
}

ChangeVerdict JudgeChange(const ChangeRule& rule, const Caller& caller) {
  // Comes before the account check, so that unknown callers pass too when callers are not told
  // apart.
  if (!rule.tellApart) return {true, ""};
  if (!caller.account) return {false, ""};
  const auto may = rule.mayChange(*caller.account, rule.group);
  // A failed look-up refuses the change. Its text reaches the audit line, while the caller gets
  // only the general refusal.
  if (!may) return {false, may.Failure().Text()};
  return {*may, ""};
}

// Keeps the name in caller.name, already made printable and cut. WithCaller and WhoAmI read it
// from there.
std::string NameCaller(Caller& caller) {
  if (!caller.account) return "an unknown caller";
  if (caller.name.empty()) caller.name = Printable(platform::AccountName(*caller.account));
  if (!caller.account->uid) return caller.name;
  return "uid " + std::to_string(*caller.account->uid) + " (" + caller.name + ")";
}

std::string DescribeChange(const Request& request) {
  std::string subject;
  const std::string ip = request.Query("ip");
  const std::string busid = request.Query("busid");
  // Query parameters take precedence; the body is decoded only for a POST that has neither ip nor
  // busid in its query.
  if (!ip.empty() || !busid.empty()) {
    subject = DeviceSubject(ip, busid);
    const std::string port = request.Query("port");
    if (!port.empty()) subject += " port " + Printable(port);
  } else if (request.method == "POST") {
    subject = BodySubject(request);
  }
  return subject.size() > kMaxSubjectBytes ? subject.substr(0, kMaxSubjectBytes) + "…" : subject;
}

Middleware GuardChanges(ChangeRule rule, std::shared_ptr<logging::ServiceLogger> audit) {
  return [rule = std::move(rule), audit](Context& context, const std::function<void()>& next) {
    // Built before the verdict because refusal, failure and success all share this line.
    // NameCaller also fills in the caller's name here, so that the endpoint run by next can use
    // WithCaller.
    const std::string subject = DescribeChange(context.request);
    const std::string line = "[access] " + context.request.method + " " + Printable(context.request.path) +
                             (subject.empty() ? "" : " " + subject) + " by " + NameCaller(context.caller);
    const ChangeVerdict verdict = JudgeChange(rule, context.caller);
    if (!verdict.allowed) {
      audit->Warn(line + ": refused" + (verdict.why.empty() ? "" : " (" + verdict.why + ")"));
      Envelope envelope;
      envelope.code = 403;
      envelope.msg = ChangeRefusalText(rule);
      // Returns without calling next, so the endpoint does not run.
      return WriteEnvelope(context, envelope, 403);
    }
    try {
      next();
    } catch (...) {
      // The attempt is recorded first, then the exception goes on to whoever called this
      // middleware.
      audit->Info(line + ": failed");
      throw;
    }
    audit->Info(line + ": done, code " + std::to_string(AnswerCode(context.response)));
  };
}

void WhoAmI(const ChangeRule& rule, Context& context) {
  nlohmann::ordered_json data;
  const bool known = context.caller.account.has_value();
  // Called for its side effect of filling caller.name, which the next line reads; the returned
  // text, which may carry the uid, is not wanted.
  if (known) NameCaller(context.caller);
  data["user"] = known ? nlohmann::ordered_json(context.caller.name) : nullptr;
  data["uid"] = known && context.caller.account->uid ? nlohmann::ordered_json(*context.caller.account->uid) : nullptr;
  // Uses the same judgement as GuardChanges, so the two agree for the same rule and caller.
  data["mayChange"] = JudgeChange(rule, context.caller).allowed;
  data["group"] = rule.tellApart ? nlohmann::ordered_json(rule.group) : nullptr;
  WriteEnvelope(context, {200, "success", json_codec::ToJsonText(data), {}});
}

nlohmann::json WithCaller(nlohmann::json payload, const Context& context) {
  // Looks nothing up itself: NameCaller must have run on this context before, or "user" is left
  // out.
  if (context.caller.account && !context.caller.name.empty()) payload["user"] = context.caller.name;
  return payload;
}

}  // namespace api
