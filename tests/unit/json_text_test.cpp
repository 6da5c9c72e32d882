// HTML-safe JSON text.
#include "json/json_text.h"

#include <gtest/gtest.h>

TEST(JsonText, EscapesHtmlCharactersInsideStrings) {
  const nlohmann::json value = {{"a", "<b>&"}, {"n", 1}};
  EXPECT_EQ(json_codec::ToJsonText(value), R"({"a":"\u003cb\u003e\u0026","n":1})");
}

TEST(JsonText, TextsAreWrittenAsGoWritesThem) {
  // Each row: a text, and Go's encoding/json output for it (as key and as value).
  const struct {
    std::string text;
    std::string go;
  } cases[] = {
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},          // a cut-off sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real replacement character stays
      {std::string("\x01\x1f\x7f\n\r\t", 6), "\"\\u0001\\u001f\x7f\\n\\r\\t\""},
      {"<>&\"\\", R"("\u003c\u003e\u0026\"\\")"},
      {"\xF3\xA0\x80\x81\xC3\xA9", "\"\xF3\xA0\x80\x81\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_codec::ToJsonText(nlohmann::json(c.text)), c.go) << c.text;
    nlohmann::ordered_json object;
    object[c.text] = c.text;
    EXPECT_EQ(json_codec::ToJsonText(object), "{" + c.go + ":" + c.go + "}") << c.text;
  }
}

TEST(JsonText, BackspaceAndFormFeedAreWrittenAsGoWritesThem) {
  EXPECT_EQ(json_codec::ToJsonText(nlohmann::json("a\bb\fc\\b\\f\n\t")), R"("a\u0008b\u000cc\\b\\f\n\t")");
  nlohmann::ordered_json record;
  record["manualBox"] = {"\f"};
  EXPECT_EQ(json_codec::ToJsonText(record), R"({"manualBox":["\u000c"]})");
}
