// Lookups over decoded JSON values.
#include "json/values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

using json_codec::GetVal;
using json_codec::PathKey;
using nlohmann::json;

// Runs path lookups, text conversion, record filling, key comparison and list search over small
// JSON documents, mostly as tables of input and expected result. Failures come back as values that
// carry a kind and a message, so a case checks the message first and the found value after it. A
// key absent at the last step is a success without a value, while the same gap earlier in the path
// is an error. The tests share no state and can run in any order.
TEST(Values, GetValTable) {
  const json data = json::parse(R"({"a":"text","list":[1,2,3],"empty":[],"nested":{"x":{"y":true}},"nul":null})");
  const struct {
    std::vector<PathKey> path;
    // No value stands both for a key that is absent and for a JSON null, as the "hostname" and
    // "nul" rows show.
    std::optional<json> value;
    // Negative indexes count from the end: on three elements -1 gives 3, and -4 falls before the
    // start and is out of range.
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
    // Failure() is read on success too, where its message has to be empty.
    EXPECT_EQ(found.Failure().Message(), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, c.value);
    } else {
      EXPECT_TRUE(found.Failure().Is(platform::ErrorKind::kMalformed));
    }
  }
  // Here the root is an array, so a path may begin with an index: 0 then -1 picks "b". An empty
  // path returns the whole document.
  const json list = json::parse(R"([["a","b"],{"k":"v"}])");
  const struct {
    std::vector<PathKey> path;
    std::optional<json> value;
  } listCases[] = {
      {{int64_t{0}, int64_t{-1}}, json("b")},
      {{int64_t{1}, "k"}, json("v")},
      {{}, list},
  };
  for (const auto& c : listCases) {
    const auto found = GetVal(list, c.path);
    ASSERT_TRUE(found) << found.Failure().Text();
    EXPECT_EQ(*found, c.value);
  }
  // A null root reached by an empty path also counts as no value, not as a JSON null.
  const auto nothing = GetVal(json(), {});
  ASSERT_TRUE(nothing) << nothing.Failure().Text();
  EXPECT_EQ(*nothing, std::nullopt);
}

// A step into a text, number or truth value fails with its text, and prints nothing.
TEST(Values, StepIntoAScalarFails) {
  const json data = json::parse(R"({"a":"text","n":1.5,"b":false})");
  for (const char* key : {"a", "n", "b"}) {
    // The capture has to be ended by GetCapturedStdout before the next round, since googletest
    // allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    const auto found = GetVal(data, {key, "b"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << key;
    EXPECT_TRUE(found.Failure().Is(platform::ErrorKind::kMalformed)) << key;
    EXPECT_EQ(found.Failure().Message(), "type not support") << key;
  }
}

TEST(Values, GetStringOrElse) {
  // Text comes back without quotes, and other types are formatted: 1e21 becomes 1e+21, lists are
  // joined by spaces and maps are written as map[k:2].
  const json data = json::parse(R"({"hostname":"box-1","n":12,"f":1.5,"big":1e21,"yes":true,"l":[1,"a"],"m":{"k":2}})");
  const std::pair<std::string, std::string> cases[] = {
      {"hostname", "box-1"}, {"n", "12"},    {"f", "1.5"},      {"big", "1e+21"},
      {"yes", "true"},       {"l", "[1 a]"}, {"m", "map[k:2]"}, {"missing", "fallback"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(json_codec::GetStringOrElse(data, "fallback", {key}), text) << key;
  EXPECT_EQ(json_codec::GetStringOrElse(json::object(), "", {"hostname"}), "");
  // A failed lookup gives the fallback just as a missing key does; here the path steps into a
  // text.
  EXPECT_EQ(json_codec::GetStringOrElse(data, "x", {"hostname", "deeper"}), "x");
}

namespace {
// The defaults are values the sources below don't contain, so a field left alone can be told from
// one that was filled.
struct Overview {
  std::string software = "unset";
  int users = -1;
};
// nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace of
// Overview. The contains checks matter because at() throws on a missing key.
void from_json(const json& j, Overview& o) {
  if (j.contains("software")) j.at("software").get_to(o.software);
  if (j.contains("users")) j.at("users").get_to(o.users);
}
}  // namespace

TEST(Values, CloneFillsARecordAndKeepsWhatTheSourceLacks) {
  Overview overview;
  const platform::Error copied = json_codec::Clone(json::parse(R"({"software":"2.1.105","extra":1})"), overview);
  EXPECT_FALSE(copied) << copied.Text();
  EXPECT_EQ(overview.software, "2.1.105");
  EXPECT_EQ(overview.users, -1);
  // A text can't be read into the int, and the exception from get_to has to arrive as a returned
  // error.
  const platform::Error mistyped = json_codec::Clone(json::parse(R"({"users":"many"})"), overview);
  EXPECT_TRUE(mistyped.Is(platform::ErrorKind::kMalformed));
  EXPECT_NE(mistyped.Message(), "");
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
    auto changed = json_codec::FindChangedKeys(c.before, c.after);
    // Sorting keeps the test independent of the order in which the keys are returned.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, c.changed);
  }
  const std::unordered_map<std::string, json> discovered = {{"10.0.0.2", json::object()}};
  EXPECT_EQ(json_codec::FindChangedKeys(std::unordered_map<std::string, json>{}, discovered),
            std::vector<std::string>{"10.0.0.2"});
}

TEST(Values, InSliceIsExactAndCaseSensitive) {
  const std::vector<std::string> list = {"10.0.0.2:1-1", "box:2-1"};
  EXPECT_TRUE(json_codec::InSlice("box:2-1", list));
  EXPECT_FALSE(json_codec::InSlice("BOX:2-1", list));
  // A listed entry starts with this text, but a prefix is no match.
  EXPECT_FALSE(json_codec::InSlice("10.0.0.2:1-", list));
  EXPECT_FALSE(json_codec::InSlice("", {}));
}
