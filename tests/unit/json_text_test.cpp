// HTML-safe JSON text.
#include "utils/json_text.h"

#include <gtest/gtest.h>

TEST(JsonText, EscapesHtmlCharactersInsideStrings) {
  const nlohmann::json value = {{"a", "<b>&"}, {"n", 1}};
  EXPECT_EQ(utils::ToJsonText(value), R"({"a":"\u003cb\u003e\u0026","n":1})");
}

TEST(JsonText, EscapesLineSeparatorsAndReplacesInvalidUtf8) {
  EXPECT_EQ(utils::ToJsonText(nlohmann::json("x\xE2\x80\xA8y\xE2\x80\xA9z")), R"("x\u2028y\u2029z")");
  EXPECT_EQ(utils::ToJsonText(nlohmann::json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonText, BackspaceAndFormFeedAreWrittenAsGoWritesThem) {
  EXPECT_EQ(utils::ToJsonText(nlohmann::json("a\bb\fc\\b\\f\n\t")), R"("a\u0008b\u000cc\\b\\f\n\t")");
  nlohmann::ordered_json record;
  record["manualBox"] = {"\f"};
  EXPECT_EQ(utils::ToJsonText(record), R"({"manualBox":["\u000c"]})");
}
