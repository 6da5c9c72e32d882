// Text tables for the client's listings, fitted to a terminal's width.
#pragma once

#include <string>
#include <vector>

namespace cli {

constexpr int kTableWidth = 80;

struct Column {
  std::string header;
  int minWidth = 1;      // a column never gives way below this (nor below its header's width)
  bool elastic = false;  // gives way before the others: long names, where a cut costs little
};

// Lays the rows out under the headers, two spaces between columns, each line at most maxWidth
// columns as a terminal counts them. While the table is too wide, the widest elastic column gives
// way one column at a time, then, once they are all at their minimum, the widest column of all;
// cut cells end in "…". Cells are made Printable() first. Lines carry no
// trailing spaces and each ends in "\n".
std::string RenderTable(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
                        int maxWidth = kTableWidth);

}  // namespace cli
