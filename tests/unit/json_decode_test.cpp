// Decoding outside JSON with Go's bounds and repairs.
#include "json/json_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "json/json_text.h"

namespace {

using json_codec::DecodeJson;
using json_codec::JsonRest;

// The decoding's message, empty when it succeeded.
template <class Decoded>
std::string Message(const platform::Result<Decoded>& decoded) {
  // Works for both outcomes without a check first, so a table can use "" as the expected error of
  // an accepted text.
  return decoded.Failure().Message();
}

// Nested(2, "1") gives "[[1]]"; without an inner text the innermost array is empty.
std::string Nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDecode, NestingIsBoundedBeforeATreeIsBuilt) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Each round adds an object and an array, two levels, so half the limit in rounds reaches the
  // limit itself.
  const std::string mixed = [] {
    std::string open, close;
    for (size_t i = 0; i < json_codec::kMaxJsonDepth / 2; ++i) open += "{\"a\":[", close += "]}";
    return open + close;
  }();
  // The limit itself is accepted and one level more is refused, with the message naming the
  // bracket that went too deep. The row "[{{{..." is also bad grammar from its third character on,
  // yet the depth error is expected: depth is judged over the text before the grammar is. The last
  // two rows hold 100,000 brackets inside a string, which the count has to skip, also after an
  // escaped quote.
  const Case cases[] = {
      {"at the limit", Nested(json_codec::kMaxJsonDepth), ""},
      {"objects and arrays count alike", mixed, ""},
      {"one beyond", Nested(json_codec::kMaxJsonDepth + 1), "invalid character '[' exceeded max depth"},
      {"an object beyond", "[" + std::string(json_codec::kMaxJsonDepth, '{'), "invalid character '{' exceeded max depth"},
      {"a member nested 100,000 deep", "{\"x\":" + Nested(100000) + ",\"autoStart\":false}",
       "invalid character '[' exceeded max depth"},
      {"brackets inside a text do not count", "\"" + std::string(100000, '[') + "\"", ""},
      {"an escaped quote does not end the text", "\"\\\"" + std::string(100000, '{') + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeJson(c.text);
    EXPECT_EQ(Message(decoded), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(decoded.Failure().Is(platform::ErrorKind::kMalformed));
    }
  }
}

// The deepest document that is accepted is copied, written and freed on an ordinary thread of the
// service (Windows gives threads the stack size recorded in the executable).
TEST(JsonDecode, TheDeepestAcceptedDocumentFitsAThreadsStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build's frames are several times those of the shipped build";
#endif
  // Starts as a text no success would leave, so a worker that never stored its result fails the
  // comparison below.
  std::string error = "not decoded";
  std::string written;
  std::thread worker([&] {
    // One object around 9,999 arrays makes 10,000 levels. The decoded value and its copy are
    // locals of the worker, so freeing them, which also goes down through the levels, happens on
    // its stack too.
    auto value = DecodeJson("{\"data\":" + Nested(9999) + "}");
    error = Message(value);
    if (!value) return;
    const nlohmann::json copy = (*value)["data"];
    // Two writers are exercised, ToJsonText on the copy and dump on the whole; their outputs are
    // joined and compared as one text.
    written = json_codec::ToJsonText(copy) + value->dump();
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
  // Each half of a broken surrogate pair and each byte that is not UTF-8 becomes one U+FFFD,
  // written EF BF BD, and the text around it is kept: FF C3 gives two of them. Numbers too large
  // for a double are errors, not infinity. Some expected literals are split in two because a hex
  // escape takes in every hex digit that follows: "\xBD" directly before "b" would be read as one
  // longer escape.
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
    const auto decoded = DecodeJson(c.text);
    if (c.value) {
      ASSERT_TRUE(decoded) << decoded.Failure().Text();
      EXPECT_EQ(*decoded, *c.value);
    } else {
      EXPECT_NE(Message(decoded), "");
    }
  }
}

TEST(JsonDecode, FirstValueOnlyWhenTheRestIsNotRead) {
  // What follows the first value is not judged here, not even the unclosed brace. The byte-order
  // mark further down is still an error, as it stands before the value and not after it.
  const auto object = DecodeJson("{\"a\":[1]} trailing {", JsonRest::kIgnored);
  ASSERT_TRUE(object) << object.Failure().Text();
  // nlohmann reads a list of pairs that each start with a string as an object and other lists as
  // arrays, so this is {"a":[1]}.
  EXPECT_EQ(*object, nlohmann::json({{"a", {1}}}));
  const auto text = DecodeJson("\"x\" ", JsonRest::kIgnored);
  ASSERT_TRUE(text) << text.Failure().Text();
  EXPECT_EQ(*text, "x");
  EXPECT_EQ(Message(DecodeJson("\xEF\xBB\xBF{}", JsonRest::kIgnored)),
            "invalid character '\\xef' looking for beginning of value");
}

TEST(JsonDecode, RepeatedMemberCountsAtItsLastPlace) {
  const auto document = json_codec::DecodeOrderedJson(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})");
  ASSERT_TRUE(document) << document.Failure().Text();
  // The first "a" is gone from its place and the member stands where it was last given, after "b".
  // The same holds inside the nested object.
  EXPECT_EQ(document->dump(), R"({"b":2,"a":3,"c":{"x":[2]}})");
}

TEST(JsonDecode, MembersOfTheTopObjectComeOneByOne) {
  using Members = std::vector<std::pair<std::string, nlohmann::json>>;
  struct Case {
    std::string text;
    nlohmann::json value;
    Members members;
  };
  // For an object at the top, the members come as a list in the order of the text, repeats
  // included, and `value` stays an empty object. For other documents `value` holds the whole and
  // the list is empty. Only the top level keeps repeats: in nested objects the last one wins, so
  // {"x":1,"x":[2]} becomes {"x":[2]}. Names that differ in case stay separate.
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
    const auto decoded = json_codec::DecodeJsonMembers(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.Failure().Text();
    EXPECT_EQ(decoded->value, c.value) << c.text;
    EXPECT_EQ(decoded->members, c.members) << c.text;
  }
  // The first member is complete, but the text ends inside the second: the whole decoding fails
  // and does not return the members read so far.
  const auto cut = json_codec::DecodeJsonMembers(R"({"a":1,"a":)");
  EXPECT_TRUE(cut.Failure().Is(platform::ErrorKind::kMalformed)) << cut.Failure().Text();
}

}  // namespace
