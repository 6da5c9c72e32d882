// Who may change devices and settings: the check of each change request, its refusal, the audit
// trail of both, and the caller's own view of it (GET /api/whoami).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/http_types.h"
#include "logging/logger.h"
#include "platform/peer_account.h"

namespace api {

struct ChangeRule {
  using Membership = std::function<platform::Result<bool>(const platform::PeerAccount&, const std::string&)>;

  // The local group whose members may change, besides the administrators and the service's own
  // account.
  std::string group = platform::DefaultChangeGroup();
  // Off (Windows without a group), every caller may change, as the front-end has always found.
  bool tellApart = platform::TellsCallersApart(platform::DefaultChangeGroup());
  // Who the system lets change; tests put their own answer in its place.
  Membership mayChange = platform::MayChange;
};

// The rule for a group named by the options.
ChangeRule RuleForGroup(const std::string& group);

// "forbidden: only root and members of the group bramble may change devices or settings".
std::string ChangeRefusalText(const ChangeRule& rule);

// Whether the caller may change under the rule; why holds the look-up's failure, if one refused.
struct ChangeVerdict {
  bool allowed = false;
  std::string why;
};
ChangeVerdict JudgeChange(const ChangeRule& rule, const Caller& caller);

// Looks the caller's name up once, and says how the audit trail names the caller: "uid 1000
// (alice)", "DOMAIN\alice", "an unknown caller".
std::string NameCaller(Caller& caller);

// What a change request is about, from its parameters: "device 10.0.0.5:1-2", "box 10.0.0.9",
// "settings autoStart, connectTimeout"; empty when it names nothing. Printable and bounded, since
// it comes from outside and goes into the audit trail.
std::string DescribeChange(const Request& request);

// Lets a change through for a caller the rule allows and otherwise answers HTTP 403 with
// {"code":403,"msg":ChangeRefusalText}; writes either to audit, naming who asked, the route and
// what it is about, refusals as warnings.
Middleware GuardChanges(ChangeRule rule, std::shared_ptr<logging::ServiceLogger> audit);

// {"user":"alice","uid":1000,"mayChange":false,"group":"bramble"}; user and uid are null for an
// unknown caller, uid on Windows, group when callers are not told apart.
void WhoAmI(const ChangeRule& rule, Context& context);

// The payload of an event about a change the caller made, with its "user" when the caller is
// known.
nlohmann::json WithCaller(nlohmann::json payload, const Context& context);

}  // namespace api
