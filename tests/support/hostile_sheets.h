#pragma once
// Sheets that small files unpack to and that would cost a reader far more than their size,
// for tests and benchmarks of the bounds that keep them small: the rows of sheetData.

#include <string>

namespace testing_support {

// Twenty million elements, each inside the one before, after the opening of a row: the XML
// parser would keep every one of them open.
inline std::string NestedMillionsDeep() {
  std::string rows = "<row>";
  for (int i = 0; i < 20'000'000; ++i) rows += "<x>";
  return rows;
}

// Fourteen million cells stored without a value, in order, then row 1 with the pair "5 6": a
// second reading, sorted, would unpack them all again. About 60 KB deflated.
inline std::string EmptyCellsThenARowOutOfOrder() {
  std::string row = "<row>";
  for (int c = 0; c < 16'000; ++c) row += "<c/>";
  row += "</row>";
  std::string rows;
  for (int r = 0; r < 900; ++r) rows += row;
  return rows + "<row r=\"1\"><c><v>5</v></c><c><v>6</v></c></row>";
}

}  // namespace testing_support
