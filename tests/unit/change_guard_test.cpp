// Who may change what: which routes change, the guard's verdicts and refusal, its audit lines, and
// what a change request is said to be about.
#include "api/change_guard.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "api/router.h"
#include "api/routes.h"
#include "test_support.h"

using api::Access;
using api::Context;

namespace {

// Registers the real routes and asks the router how each is classed, without running a handler.
// The method matters as well as the path: /api/config is a read with GET and a change with POST,
// while attach and detach are changes although they use GET.
TEST(ChangeGuard, OnlyTheRoutesThatChangeDevicesOrSettingsAreGuarded) {
  testing_support::ScratchDir dir;
  config::ConfigStore store(dir.File("config.json"), config::DefaultConfig());
  api::Services services{store};
  api::Router router;
  api::RegisterRoutes(router, services);
  const std::pair<const char*, const char*> changes[] = {
      {"GET", "/api/attach"},  {"GET", "/api/detach"},           {"GET", "/api/force_detach"}, {"POST", "/api/add_ip"},
      {"POST", "/api/del_ip"}, {"POST", "/api/set_device_auto"}, {"POST", "/api/config"},
  };
  const std::pair<const char*, const char*> reads[] = {
      {"GET", "/api/box_list"}, {"GET", "/api/port"},   {"GET", "/api/config"}, {"GET", "/api/reconnect"},
      {"GET", "/api/events"},   {"GET", "/api/whoami"}, {"GET", "/"},           {"GET", "/console/app.js"},
  };
  for (const auto& [method, path] : changes) EXPECT_EQ(router.AccessOf(method, path), Access::kChanges) << method << path;
  for (const auto& [method, path] : reads) EXPECT_EQ(router.AccessOf(method, path), Access::kReads) << method << path;
  // A route registered without saying counts as a change until someone decides otherwise.
  router.POST("/api/something_new", [](Context&) {});
  EXPECT_EQ(router.AccessOf("POST", "/api/something_new"), Access::kChanges);
}

// Callers named by uid are Linux's; the Windows side is tested under Wine with its own accounts.
#ifndef _WIN32
// A guard over a fake user database, with its audit trail in memory.
struct GuardFixture {
  explicit GuardFixture(api::ChangeRule rule)
      : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(trail)),
        guard(api::GuardChanges(std::move(rule), logging::MakeServiceLogger(sink))) {}

  // Runs a request through the guard to a change that answers success.
  Context Run(std::optional<uint32_t> uid, const std::string& target) {
    Context context;
    context.request.method = "GET";
    context.request.target = target;
    context.request.path = target.substr(0, target.find('?'));
    context.request.rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    if (uid) {
      context.caller.account = platform::PeerAccount{};
      context.caller.account->uid = uid;
    }
    changed = false;
    // The lambda takes the place of the route's handler. Whether it ran is the proof that a change
    // was let through or stopped, and the code in its answer is what the audit line reports.
    guard(context, [&] {
      changed = true;
      context.Write(200, "application/json", R"({"code":200,"msg":"success"})");
    });
    return context;
  }
  std::string Trail() {
    sink->flush();
    return trail.str();
  }

  // The order of these members matters, because they are initialised as declared: the sink writes
  // to the stream and the guard's logger writes to the sink.
  std::ostringstream trail;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  api::Middleware guard;
  bool changed = false;
};

// Starts from the real rule for the group and replaces just the membership look-up, so the guard's
// own logic is what gets tested. The lambda keeps its own copy of the members.
api::ChangeRule RuleWithMembers(std::vector<uint32_t> members) {
  api::ChangeRule rule = api::RuleForGroup("bramble");
  rule.tellApart = true;
  rule.mayChange = [members](const platform::PeerAccount& account, const std::string& group) -> platform::Result<bool> {
    // Tested before membership, so this uid fails its look-up even when it is listed as a member.
    // The account must carry a uid, since it is dereferenced unchecked.
    if (*account.uid == 4000000003) return platform::Error::Reason("getgrouplist", "x", "the directory is down");
    // Root is allowed without being in the list.
    if (*account.uid == 0) return true;
    return group == "bramble" && std::find(members.begin(), members.end(), *account.uid) != members.end();
  };
  return rule;
}

TEST(ChangeGuard, RefusesEveryoneTheSystemDoesNotAllowAndChangesNothingForThem) {
  const std::string refusal =
      R"({"code":403,"msg":"forbidden: only root and members of the group bramble may change devices or settings"})";
  struct Row {
    const char* name;
    std::optional<uint32_t> uid;
    bool allowed;
    const char* trailEnd;
  };
  // The uids are expected to have no name on the test machine, so the trail shows the number
  // twice, once in place of the name.
  const Row rows[] = {
      {"a member", 4000000001, true, "by uid 4000000001 (4000000001): done, code 200\n"},
      {"a non-member", 4000000002, false, "by uid 4000000002 (4000000002): refused\n"},
      {"a caller the system could not name", std::nullopt, false, "by an unknown caller: refused\n"},
      {"a member whose look-up failed", 4000000003, false,
       "by uid 4000000003 (4000000003): refused (getgrouplist x: the directory is down)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 4000000003 is in the group here, so its refusal shows that a failed look-up counts as a no.
    // The reason goes to the trail, while the caller gets the same refusal text as anyone else.
    GuardFixture fixture(RuleWithMembers({4000000001, 4000000003}));
    const Context context = fixture.Run(row.uid, "/api/attach?ip=10.0.0.5&busid=1-2");
    EXPECT_EQ(fixture.changed, row.allowed);
    EXPECT_EQ(context.response.status, row.allowed ? 200 : 403);
    if (!row.allowed) {
      EXPECT_EQ(context.response.body, refusal);
    }
    const std::string trail = fixture.Trail();
    // The level is part of the searched text: a change that went through is logged as info, a
    // refused one as a warning. The search is for a part of the line, so what stands before the
    // level doesn't matter.
    EXPECT_NE(trail.find(std::string(row.allowed ? "\tinfo\t" : "\twarn\t") + "[access] GET /api/attach device 10.0.0.5:1-2 " +
                         row.trailEnd),
              std::string::npos)
        << trail;
  }
}

// With tellApart off, the guard lets the request through even though the caller has no account and
// the group is empty. The audit line is still written and names the caller as unknown.
TEST(ChangeGuard, WithoutTellingCallersApartEveryoneMayChangeAndIsStillOnTheTrail) {
  api::ChangeRule rule = api::RuleForGroup("");
  rule.tellApart = false;
  GuardFixture fixture(rule);
  const Context context = fixture.Run(std::nullopt, "/api/detach?ip=10.0.0.5&busid=1-2&port=3");
  EXPECT_TRUE(fixture.changed);
  EXPECT_EQ(context.response.status, 200);
  EXPECT_NE(fixture.Trail().find("[access] GET /api/detach device 10.0.0.5:1-2 port 3 by an unknown caller: done, code 200"),
            std::string::npos)
      << fixture.Trail();
}

#endif

TEST(ChangeGuard, TheRefusalNamesTheGroupOrOnlyTheAdministrators) {
  // The administrators' name is taken from the platform layer, so the test holds on each system.
  // An empty group drops the clause about members instead of leaving a gap in the sentence.
  EXPECT_EQ(api::ChangeRefusalText(api::RuleForGroup("lab")), std::string("forbidden: only ") + platform::AdministratorsName() +
                                                                  " and members of the group lab may change devices or settings");
  EXPECT_EQ(api::ChangeRefusalText(api::RuleForGroup("")),
            std::string("forbidden: only ") + platform::AdministratorsName() + " may change devices or settings");
}

Context PostOf(const std::string& path, const std::string& contentType, const std::string& body) {
  Context context;
  context.request.method = "POST";
  context.request.path = path;
  context.request.headers.emplace_back("Content-Type", contentType);
  context.request.body = body;
  return context;
}

TEST(ChangeGuard, ARequestIsDescribedByWhatItChangesPrintablyAndWithinBounds) {
  Context attach;
  attach.request.method = "GET";
  // The line break and tabs are still percent-encoded here and appear only when the query is
  // decoded. Written out as they are, they would start a new audit line that looks genuine, so the
  // description shows them as \x0a and \x09.
  attach.request.rawQuery = "ip=10.0.0.5&busid=1-2%0A2026-01-01%09info%09forged";
  const std::string longName(1000, 'a');
  struct Row {
    const char* name;
    Context context;
    std::string described;
  };
  // Settings are described by their names without the values, and a mark that was not sent, such
  // as autoDisconnect, is shown with nothing after the equals sign. A value of 1000 characters is
  // cut to its first 100 plus an ellipsis. An undecodable body gives an empty description rather
  // than an error.
  const Row rows[] = {
      {"a device, with a line break smuggled in", attach, "device 10.0.0.5:1-2\\x0a2026-01-01\\x09info\\x09forged"},
      {"a box in a form", PostOf("/api/add_ip", "application/x-www-form-urlencoded", "remoteIp=10.0.0.9"), "box 10.0.0.9"},
      {"a box in JSON", PostOf("/api/del_ip", "application/json", R"({"remoteIp":"10.0.0.9"})"), "box 10.0.0.9"},
      {"a device's marks",
       PostOf("/api/set_device_auto", "application/json", R"({"remoteIp":"10.0.0.9","busid":"1-1","autoConnect":true})"),
       "device 10.0.0.9:1-1 autoConnect=true autoDisconnect="},
      {"settings", PostOf("/api/config", "application/json", R"({"autoStart":true,"connectTimeout":1})"),
       "settings autoStart, connectTimeout"},
      {"a body that does not decode", PostOf("/api/config", "application/json", "{"), ""},
      {"a value past its bound", PostOf("/api/add_ip", "application/json", R"({"remoteIp":")" + longName + R"("})"),
       "box " + longName.substr(0, 100) + "…"},
  };
  for (const auto& row : rows) EXPECT_EQ(api::DescribeChange(row.context.request), row.described) << row.name;
}

#ifndef _WIN32
TEST(ChangeGuard, WhoAmITellsTheCallerWhoItIsAndWhetherItMayChange) {
  struct Row {
    const char* name;
    std::optional<uint32_t> uid;
    bool tellApart;
    const char* data;
  };
  // Two rows have no account and differ only in tellApart: when callers are told apart, an unknown
  // one may not change anything; when they are not, it may, and the group is given as null because
  // it decides nothing.
  const Row rows[] = {
      {"root", 0, true, R"({"user":"root","uid":0,"mayChange":true,"group":"bramble"})"},
      {"a member", 4000000001, true, R"({"user":"4000000001","uid":4000000001,"mayChange":true,"group":"bramble"})"},
      {"an unknown caller", std::nullopt, true, R"({"user":null,"uid":null,"mayChange":false,"group":"bramble"})"},
      {"callers not told apart", std::nullopt, false, R"({"user":null,"uid":null,"mayChange":true,"group":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    api::ChangeRule rule = RuleWithMembers({4000000001});
    // Overrides the true that RuleWithMembers sets.
    rule.tellApart = row.tellApart;
    Context context;
    if (row.uid) {
      context.caller.account = platform::PeerAccount{};
      context.caller.account->uid = row.uid;
    }
    api::WhoAmI(rule, context);
    // Compares the whole body, so the order of the keys and the explicit nulls are part of what is
    // promised to the client.
    EXPECT_EQ(context.response.body, std::string(R"({"code":200,"data":)") + row.data + R"(,"msg":"success"})");
  }
}
#endif

}  // namespace
