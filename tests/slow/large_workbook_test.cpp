// Workbooks far larger than a measured pattern: sheets stream, so size alone refuses nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temporary_folder.h"
#include "window/number_text.h"
#include "window/pattern_workbook.h"
#include "xlsx/reader.h"

namespace {

// The first Python 3 that has openpyxl, or "".
std::string PythonWithOpenpyxl() {
  // Tries the fixed path first, then whichever python3 the shell finds; exit status 0 means
  // `import openpyxl` succeeded, and its output is thrown away.
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string command = std::string(python) + " -c \"import openpyxl\" >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return python;
  }
  return "";
}

// Row r (from 0) of the sheets below: the angle, and values that are exact in both languages.
double Angle(int r) { return r % 360 - 180; }
// For example, r = 1234 gives angle 1234 % 360 - 180 = -26 and value 234 / 1000 = 0.234.
double Value(int r) { return (r % 1000) / 1000.0; }

TEST(LargeWorkbook, TwoHundredThousandRowsWrittenByOpenpyxlLoadWhole) {
  constexpr int RowCount = 200'000;
  const std::string python = PythonWithOpenpyxl();
  if (python.empty()) GTEST_SKIP() << "openpyxl is not installed";
  testing_support::TemporaryFolder folder("large-workbook-test");
  const std::string path = folder.PathOf("large.xlsx");
  const std::string script = folder.PathOf("write.py");
  // Each row has four columns: the horizontal angle and value, then the vertical angle and the
  // value of the next row, matching Value(r + 1) below.
  std::ofstream(script) << "import sys, openpyxl\n"
                           "book = openpyxl.Workbook(write_only=True)\n"
                           "sheet = book.create_sheet()\n"
                           "for r in range("
                        << RowCount
                        << "):\n"
                           "    sheet.append([r % 360 - 180, (r % 1000) / 1000, r % 360 - 180,\n"
                           "                  ((r + 1) % 1000) / 1000])\n"
                           "book.save(sys.argv[1])\n";
  // A failing script stops the test before the workbook is read.
  ASSERT_EQ(std::system((python + " " + script + " " + path).c_str()), 0);

  const window::PatternTexts texts = window::ReadPatternWorkbook(path);
  std::string horizontal, vertical;
  // Lines are joined with '\n' and no newline after the last, so the whole expected text can be
  // compared at once.
  auto appendLine = [](std::string& text, double angle, double value) {
    if (!text.empty()) text += '\n';
    text += window::NumberText(angle);
    text += ' ';
    text += window::NumberText(value);
  };
  for (int r = 0; r < RowCount; ++r) {
    appendLine(horizontal, Angle(r), Value(r));
    appendLine(vertical, Angle(r), Value(r + 1));
  }
  // These use EXPECT_TRUE on == so that a failure prints only the first 200 characters, not
  // megabytes of text.
  EXPECT_TRUE(texts.horizontal == horizontal) << texts.horizontal.substr(0, 200);
  EXPECT_TRUE(texts.vertical == vertical) << texts.vertical.substr(0, 200);
}

TEST(LargeWorkbook, ThreeHundredThousandSavedRowsLoadBack) {
  constexpr int RowCount = 300'000;
  model::PatternTable horizontal, vertical;
  for (int r = 0; r < RowCount; ++r) {
    horizontal.push_back({Angle(r), Value(r)});
    // With the offset of 7, the last vertical row is angle 299999 % 360 - 180 = -61 and value
    // Value(300006) = 0.006.
    vertical.push_back({Angle(r), Value(r + 7)});
  }
  testing_support::TemporaryFolder folder("large-workbook-test");
  const std::string path = folder.PathOf("saved.xlsx");
  window::WritePatternWorkbook(path, horizontal, vertical);
  const window::PatternTexts texts = window::ReadPatternWorkbook(path);
  // RowCount lines joined by newlines have RowCount - 1 separators, so this checks that no row is
  // lost or added.
  EXPECT_EQ(std::count(texts.horizontal.begin(), texts.horizontal.end(), '\n'), RowCount - 1);
  EXPECT_EQ(std::count(texts.vertical.begin(), texts.vertical.end(), '\n'), RowCount - 1);
  std::string last = "\n";
  last += window::NumberText(Angle(RowCount - 1));
  last += ' ';
  last += window::NumberText(Value(RowCount + 6));
  EXPECT_TRUE(texts.vertical.ends_with(last));
}

// The longest table that a sheet holds: its last row lands in the sheet's last row
// (PatternWorkbookTest.ATableLongerThanASheetIsRefusedAndNothingWritten has one row more).
TEST(LargeWorkbook, ATableAsLongAsASheetIsSaved) {
  testing_support::TemporaryFolder folder("large-workbook-test");
  const std::string path = folder.PathOf("sheet.xlsx");
  model::PatternTable table(std::size_t{1'048'576}, std::vector<double>{0, 1});
  // The last row differs from the rest, so finding it at the end shows it was written last.
  table.back() = {7, 0.25};
  window::WritePatternWorkbook(path, {}, table);
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1'048'576u);
  // Row numbers count from 1, so the last row is the sheet's 1,048,576th.
  EXPECT_EQ(rows.back().number, 1'048'576u);
  ASSERT_EQ(rows.back().cells.size(), 2u);
  // The vertical table starts in column 3, and an empty horizontal table leaves only these two
  // cells in the row.
  EXPECT_EQ(rows.back().cells[0].column, 3u);
  EXPECT_EQ(rows.back().cells[1].number, 0.25);
}

}  // namespace
