// Lookups over decoded JSON values.
#include "utils/values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

using nlohmann::json;
using utils::GetVal;
using utils::PathKey;

TEST(Values, GetValTable) {
  const json data = json::parse(R"({"a":"text","list":[1,2,3],"empty":[],"nested":{"x":{"y":true}},"nul":null})");
  const struct {
    std::vector<PathKey> path;
    std::optional<json> value;
    std::string error;
  } cases[] = {
      {{"hostname"}, std::nullopt, ""},
      {{"nested", "x", "y"}, json(true), ""},
      {{"missing", "b"}, std::nullopt, "wrong key or invalid value"},
      {{"nul"}, std::nullopt, ""},
      {{"list", int64_t{-1}}, json(3), ""},
      {{"list", int64_t{0}}, json(1), ""},
      {{"list", int64_t{3}}, std::nullopt, "index out of range"},
      {{"list", int64_t{-4}}, std::nullopt, "index out of range"},
      {{"empty", int64_t{0}}, std::nullopt, "empty array"},
      {{"list", std::string("0")}, std::nullopt, "wrong key or invalid value"},
      {{int64_t{0}}, std::nullopt, "wrong key or invalid value"},  // an integer key on a map
      {{"list"}, json::parse("[1,2,3]"), ""},
  };
  for (const auto& c : cases) {
    const auto found = GetVal(data, c.path);
    EXPECT_EQ(found.value, c.value) << found.error;
    EXPECT_EQ(found.error, c.error);
  }
  const json list = json::parse(R"([["a","b"],{"k":"v"}])");
  EXPECT_EQ(GetVal(list, {int64_t{0}, int64_t{-1}}).value, json("b"));
  EXPECT_EQ(GetVal(list, {int64_t{1}, "k"}).value, json("v"));
  EXPECT_EQ(GetVal(list, {}).value, list);
  EXPECT_EQ(GetVal(json(), {}).value, std::nullopt);
}

TEST(Values, StepIntoAScalarPrintsItsKind) {
  const json data = json::parse(R"({"a":"text","n":1.5,"b":false})");
  const std::pair<const char*, const char*> cases[] = {{"a", "string"}, {"n", "float64"}, {"b", "bool"}};
  for (const auto& [key, kind] : cases) {
    testing::internal::CaptureStdout();
    const auto found = GetVal(data, {key, "b"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("# utils pkg ERR: type not support: ") + kind + "\n");
    EXPECT_EQ(found.error, "type not support");
    EXPECT_FALSE(found.value);
  }
}

TEST(Values, GetStringOrElse) {
  const json data = json::parse(R"({"hostname":"box-1","n":12,"f":1.5,"big":1e21,"yes":true,"l":[1,"a"],"m":{"k":2}})");
  const std::pair<std::string, std::string> cases[] = {
      {"hostname", "box-1"}, {"n", "12"},    {"f", "1.5"},      {"big", "1e+21"},
      {"yes", "true"},       {"l", "[1 a]"}, {"m", "map[k:2]"}, {"missing", "fallback"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(utils::GetStringOrElse(data, "fallback", {key}), text) << key;
  EXPECT_EQ(utils::GetStringOrElse(json::object(), "", {"hostname"}), "");
  EXPECT_EQ(utils::GetStringOrElse(data, "x", {"hostname", "deeper"}), "x");
}

namespace {
struct Overview {
  std::string software = "unset";
  int users = -1;
};
void from_json(const json& j, Overview& o) {
  if (j.contains("software")) j.at("software").get_to(o.software);
  if (j.contains("users")) j.at("users").get_to(o.users);
}
}  // namespace

TEST(Values, CloneFillsARecordAndKeepsWhatTheSourceLacks) {
  Overview overview;
  EXPECT_EQ(utils::Clone(json::parse(R"({"software":"2.1.105","extra":1})"), overview), "");
  EXPECT_EQ(overview.software, "2.1.105");
  EXPECT_EQ(overview.users, -1);
  EXPECT_NE(utils::Clone(json::parse(R"({"users":"many"})"), overview), "");
}

TEST(Values, FindChangedKeysIsTheSymmetricDifference) {
  using Map = std::map<std::string, int>;
  const struct {
    Map before, after;
    std::vector<std::string> changed;
  } cases[] = {
      {{{"a", 1}, {"b", 1}}, {{"b", 2}, {"c", 1}}, {"a", "c"}},
      {{}, {{"x", 1}}, {"x"}},
      {{{"x", 1}}, {}, {"x"}},
      {{}, {}, {}},
      {{{"same", 1}}, {{"same", 9}}, {}},  // values are not compared
  };
  for (const auto& c : cases) {
    auto changed = utils::FindChangedKeys(c.before, c.after);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, c.changed);
  }
  const std::unordered_map<std::string, json> discovered = {{"10.0.0.2", json::object()}};
  EXPECT_EQ(utils::FindChangedKeys(std::unordered_map<std::string, json>{}, discovered), std::vector<std::string>{"10.0.0.2"});
}

TEST(Values, InSliceIsExactAndCaseSensitive) {
  const std::vector<std::string> list = {"10.0.0.2:1-1", "box:2-1"};
  EXPECT_TRUE(utils::InSlice("box:2-1", list));
  EXPECT_FALSE(utils::InSlice("BOX:2-1", list));
  EXPECT_FALSE(utils::InSlice("10.0.0.2:1-", list));
  EXPECT_FALSE(utils::InSlice("", {}));
}
