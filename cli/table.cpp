// Table layout by display width.
#include "table.h"

#include <algorithm>
#include <numeric>

#include "display_width.h"

namespace cli {
namespace {

// Lays out cells in columns measured by display width, not bytes. RenderTable cleans the cells and
// measures each column, FitWidths shrinks the widths to the limit, and RenderLine cuts and pads
// each line to them. Cleaning has to come before measuring, so that the widths match what is
// printed.
constexpr int kGap = 2;

// The widths that fit maxWidth: one column at a time from the widest column that may still give
// way, elastic columns first.
std::vector<int> FitWidths(std::vector<int> widths, const std::vector<int>& minimum, const std::vector<bool>& elastic,
                           int maxWidth) {
  // The test for no columns keeps the unsigned size from wrapping below zero.
  const int gaps = kGap * static_cast<int>(widths.size() > 0 ? widths.size() - 1 : 0);
  int total = std::accumulate(widths.begin(), widths.end(), gaps);
  for (const bool elasticOnly : {true, false}) {
    while (total > maxWidth) {
      int widest = -1;
      for (size_t i = 0; i < widths.size(); ++i) {
        if (elasticOnly && !elastic[i]) continue;
        // On a tie the leftmost column gives way. With widths 50 and 40, a limit of 80 and only
        // the first elastic with minimum 10, the total is 92 and the first shrinks to 38.
        if (widths[i] > minimum[i] && (widest < 0 || widths[i] > widths[widest])) widest = static_cast<int>(i);
      }
      // If this happens in the second pass too, the table stays wider than maxWidth.
      if (widest < 0) break;  // these columns are all at their minimum
      --widths[widest];
      --total;
    }
  }
  return widths;
}

std::string RenderLine(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  std::string line;
  for (size_t i = 0; i < widths.size(); ++i) {
    const std::string cell = Truncate(i < cells.size() ? cells[i] : "", widths[i]);
    line += cell;
    if (i + 1 < widths.size()) line.append(static_cast<size_t>(widths[i] - TextWidth(cell) + kGap), ' ');
  }
  // On a blank line the search gives npos, and npos + 1 is 0, so the whole line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "\n";
}

}  // namespace

std::string RenderTable(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows, int maxWidth) {
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 1);
  std::vector<std::string> headers;
  for (const auto& column : columns) headers.push_back(Printable(column.header));
  lines.push_back(headers);
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(Printable(cell));
    lines.push_back(std::move(cells));
  }
  std::vector<int> widths(columns.size(), 0);
  std::vector<int> minimum(columns.size(), 0);
  std::vector<bool> elastic(columns.size(), false);
  for (size_t i = 0; i < columns.size(); ++i) {
    // Only a floor for shrinking: a column with narrower content is not widened to it.
    minimum[i] = std::max(columns[i].minWidth, TextWidth(headers[i]));
    elastic[i] = columns[i].elastic;
    for (const auto& line : lines) {
      if (i < line.size()) widths[i] = std::max(widths[i], TextWidth(line[i]));
    }
  }
  widths = FitWidths(widths, minimum, elastic, maxWidth);
  std::string out;
  for (const auto& line : lines) out += RenderLine(line, widths);
  return out;
}

}  // namespace cli
