// The command-line client's tables: columns aligned by display width, fitted to 80 columns.
#include "cli/table.h"

#include <gtest/gtest.h>

#include "cli/display_width.h"
#include "test_support.h"

using cli::Column;
using cli::RenderTable;
using cli::TextWidth;
using testing_support::Lines;

namespace {

// The display column where cell begins on the line, or -1.
int ColumnOf(const std::string& line, const std::string& cell) {
  // This finds the first occurrence, so the cell's text must not also appear earlier on the line.
  const size_t at = line.find(cell);
  // The width is measured in columns, not bytes: four Chinese characters take 12 bytes but count
  // as 8.
  return at == std::string::npos ? -1 : TextWidth(line.substr(0, at));
}

}  // namespace

TEST(Table, ChineseNamesAlignByDisplayWidth) {
  // The first Chinese name has 8 columns in 12 bytes, and the accented one uses a combining mark
  // of width 0, so padding by bytes or code points would misplace STATE.
  const std::string table = RenderTable({{"BUSID"}, {"NAME"}, {"STATE"}},
                                        {{"1-1", "\xE4\xB8\xAD\xE6\x96\x87\xE9\x94\xAE\xE7\x9B\x98", "free"},  // 中文键盘
                                         {"1-2", "USB Keyboard", "in use by pc"},
                                         {"2-1", "e\xCC\x81t\xC3\xA9", "attached here, port 1"}});
  const auto lines = Lines(table);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "BUSID  NAME          STATE");
  const std::string states[] = {"STATE", "free", "in use", "attached"};
  // BUSID takes 5 columns, the widest name 12, and each gap 2, so the third column begins at 5 + 2
  // + 12 + 2 = 21.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(ColumnOf(lines[i], states[i]), 21) << lines[i];
}

TEST(Table, FitsEightyColumnsByCuttingTheWidestColumns) {
  const std::string longName(70, 'n');
  const std::string longState(40, 's');
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {{"127.0.0.2", longName, "ready"}},
      {{"127.0.0.2", longName, longState}},
      {{"127.0.0.2", "\xE4\xB8\xAD" + longName, longState}},
  };
  for (const auto& rows : cases) {
    const auto lines = Lines(RenderTable({{"BOX", 7}, {"NAME", 6}, {"STATE", 6}}, rows));
    ASSERT_EQ(lines.size(), 2u);
    // The default limit is 80. Two gaps of 2 leave 76 columns for cells, and the cut line must use
    // them all.
    EXPECT_EQ(TextWidth(lines[1]), 80) << lines[1];
    EXPECT_NE(lines[1].find("\xE2\x80\xA6"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].compare(0, 9, "127.0.0.2"), 0) << "the short column keeps its text";
  }
}

TEST(Table, ColumnsStopAtTheirMinimumAndLinesCarryNoTrailingSpaces) {
  const auto lines =
      Lines(RenderTable({{"A", 30}, {"B", 30}, {"C", 30}}, {{std::string(40, 'a'), std::string(40, 'b'), "c"}}, 40));
  ASSERT_EQ(lines.size(), 2u);
  // Three minimums of 30 plus the gaps need 94 columns. They win over the limit of 40.
  EXPECT_EQ(lines[0], "A" + std::string(31, ' ') + "B" + std::string(31, ' ') + "C");
  // The last cell is not padded, so the row ends after "c" at column 65.
  EXPECT_EQ(TextWidth(lines[1]), 30 + 2 + 30 + 2 + 1);
}

TEST(Table, ControlCharactersFromTheServiceAreNotWritten) {
  const std::string table = RenderTable({{"NAME"}}, {{"evil\x1B]0;title\x07"}});
  EXPECT_EQ(table.find('\x1B'), std::string::npos);
  EXPECT_EQ(table.find('\x07'), std::string::npos);
  // Each control character is replaced by U+FFFD instead of being dropped, so the reader can see
  // that something stood there.
  EXPECT_NE(table.find("evil\xEF\xBF\xBD]0;title\xEF\xBF\xBD"), std::string::npos);
}

TEST(Table, ElasticColumnsGiveWayFirst) {
  const auto lines = Lines(RenderTable({{"BOX", 7}, {"NAME", 6, true}, {"STATE", 6}},
                                       {{"127.0.0.2", std::string(70, 'n'), "in use by 192.168.100.200"}}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextWidth(lines[1]), 80);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 25), "in use by 192.168.100.200");
  // BOX keeps 9 columns and STATE 25, so with two gaps the elastic name gets 80 - 38 = 42. A cut
  // name ends in an ellipsis, not in "n".
  EXPECT_EQ(lines[1].find("n  in use"), std::string::npos) << "the name is cut";
}
