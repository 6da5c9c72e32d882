// Decoding outside JSON with Go's bounds and repairs.
#include "utils/json_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "utils/json_text.h"

namespace {

using utils::DecodeJson;
using utils::JsonRest;

std::string Nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDecode, NestingIsBoundedBeforeATreeIsBuilt) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string mixed = [] {
    std::string open, close;
    for (size_t i = 0; i < utils::kMaxJsonDepth / 2; ++i) open += "{\"a\":[", close += "]}";
    return open + close;
  }();
  const Case cases[] = {
      {"at the limit", Nested(utils::kMaxJsonDepth), ""},
      {"objects and arrays count alike", mixed, ""},
      {"one beyond", Nested(utils::kMaxJsonDepth + 1), "invalid character '[' exceeded max depth"},
      {"an object beyond", "[" + std::string(utils::kMaxJsonDepth, '{'), "invalid character '{' exceeded max depth"},
      {"a member nested 100,000 deep", "{\"x\":" + Nested(100000) + ",\"autoStart\":false}",
       "invalid character '[' exceeded max depth"},
      {"brackets inside a text do not count", "\"" + std::string(100000, '[') + "\"", ""},
      {"an escaped quote does not end the text", "\"\\\"" + std::string(100000, '{') + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = "untouched";
    EXPECT_EQ(DecodeJson(c.text, document), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(document, "untouched");
    }
  }
}

// The deepest document that is accepted is copied, written and freed on an ordinary thread of the
// service (Windows gives threads the stack size recorded in the executable).
TEST(JsonDecode, TheDeepestAcceptedDocumentFitsAThreadsStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build's frames are several times those of the shipped build";
#endif
  std::string error = "not decoded";
  std::string written;
  std::thread worker([&] {
    nlohmann::json value;
    error = DecodeJson("{\"data\":" + Nested(9999) + "}", value);
    if (!error.empty()) return;
    const nlohmann::json copy = value["data"];
    written = utils::ToJsonText(copy) + value.dump();
  });
  worker.join();
  EXPECT_EQ(error, "");
  // Compared whole, without printing ten thousand brackets on a mismatch.
  EXPECT_TRUE(written == Nested(9999) + "{\"data\":" + Nested(9999) + "}") << written.size() << " bytes written";
}

TEST(JsonDecode, TextsAndNumbersAsGoReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<nlohmann::json> value;  // nothing: a decoding error
  };
  const Case cases[] = {
      {"lone high surrogate", R"("\ud800")", nlohmann::json("\xEF\xBF\xBD")},
      {"lone low surrogate", R"("a\uDC00b")",
       nlohmann::json("a\xEF\xBF\xBD"
                      "b")},
      {"high surrogate before another escape", R"("\ud800\u0041")",
       nlohmann::json("\xEF\xBF\xBD"
                      "A")},
      {"a pair stays a pair", R"("\ud83d\ude00")", nlohmann::json("\xF0\x9F\x98\x80")},
      {"an escaped backslash before u is no escape", R"("\\ud800")", nlohmann::json("\\ud800")},
      {"bytes that are not UTF-8", "\"a\xFF\xC3\"", nlohmann::json("a\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"largest double", "1.7e308", nlohmann::json(1.7e308)},
      {"number beyond a double", R"({"connectTimeout":1e400})", std::nullopt},
      {"negative number beyond a double", "-1e400", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"NUL after the value", std::string("{}\0", 3), std::nullopt},
      {"text after the value", "{} x", std::nullopt},
      {"second value", "{}{}", std::nullopt},
      {"white space after the value", "{} \r\n\t", nlohmann::json::object()},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document;
    const std::string error = DecodeJson(c.text, document);
    if (c.value) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(document, *c.value);
    } else {
      EXPECT_NE(error, "");
    }
  }
}

TEST(JsonDecode, FirstValueOnlyWhenTheRestIsNotRead) {
  nlohmann::json document;
  EXPECT_EQ(DecodeJson("{\"a\":[1]} trailing {", document, JsonRest::Ignored), "");
  EXPECT_EQ(document, nlohmann::json({{"a", {1}}}));
  EXPECT_EQ(DecodeJson("\"x\" ", document, JsonRest::Ignored), "");
  EXPECT_EQ(document, "x");
  EXPECT_NE(DecodeJson("\xEF\xBB\xBF{}", document, JsonRest::Ignored), "");
}

TEST(JsonDecode, RepeatedMemberCountsAtItsLastPlace) {
  nlohmann::ordered_json document;
  ASSERT_EQ(DecodeJson(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})", document), "");
  EXPECT_EQ(document.dump(), R"({"b":2,"a":3,"c":{"x":[2]}})");
}

TEST(JsonDecode, MembersOfTheTopObjectComeOneByOne) {
  using Members = std::vector<std::pair<std::string, nlohmann::json>>;
  struct Case {
    std::string text;
    nlohmann::json value;
    Members members;
  };
  const Case cases[] = {
      {R"({"a":"x","a":false})", nlohmann::json::object(), {{"a", "x"}, {"a", false}}},
      {R"({"b":[1],"a":2,"b":null})", nlohmann::json::object(), {{"b", {1}}, {"a", 2}, {"b", nullptr}}},
      {R"({"c":{"x":1,"x":[2]}})", nlohmann::json::object(), {{"c", {{"x", {2}}}}}},  // nested: the last one
      {R"({"A":1,"a":2})", nlohmann::json::object(), {{"A", 1}, {"a", 2}}},
      {"{}", nlohmann::json::object(), {}},
      {R"([{"a":1,"a":2}])", nlohmann::json::parse(R"([{"a":2}])"), {}},
      {"null", nullptr, {}},
      {R"("a")", "a", {}},
  };
  for (const auto& c : cases) {
    utils::JsonMembers decoded;
    ASSERT_EQ(utils::DecodeJsonMembers(c.text, decoded), "") << c.text;
    EXPECT_EQ(decoded.value, c.value) << c.text;
    EXPECT_EQ(decoded.members, c.members) << c.text;
  }
  utils::JsonMembers untouched;
  untouched.members = {{"kept", 1}};
  EXPECT_NE(utils::DecodeJsonMembers(R"({"a":1,"a":)", untouched), "");
  EXPECT_EQ(untouched.members, (Members{{"kept", 1}}));
}

}  // namespace
