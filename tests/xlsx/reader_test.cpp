// The xlsx reader: the active sheet's stored cells, their kinds and values, and bad input.

#include "xlsx/reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/message_rule.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/workbook_parts.h"
#include "xlsx/package.h"

namespace {

namespace fs = std::filesystem;

using testing_support::MainNs;
using testing_support::Part;
using testing_support::Relationship;
using testing_support::Relationships;
using testing_support::RelNs;
using testing_support::SheetXml;
using testing_support::Workbook;
using testing_support::WriteZip;

class ReaderTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  // Writes the parts to the fixed name book.xlsx, so a second call in one test overwrites the
  // first file, and reads it with the default limits.
  std::vector<xlsx::Row> ReadParts(const std::vector<Part>& parts) {
    const std::string path = PathOf("book.xlsx");
    WriteZip(path, parts);
    return xlsx::ReadActiveSheet(path);
  }
  // Wraps row XML in a one-sheet workbook. It passes -1 as the active tab, the value that
  // ReadsTheActiveSheet shows reading the first sheet, plus an optional shared-string table.
  std::vector<xlsx::Row> ReadRows(const std::string& rows,
                                  const std::vector<std::string>& shared = {}) {
    return ReadParts(Workbook({rows}, -1, shared));
  }

  // The message of the exception that reading the file throws, "" when it throws none.
  std::string ReadFailure(const std::string& path, const xlsx::ReadLimits& limits = {}) {
    // Any exception derived from std::exception becomes its message. An exception of another type
    // still propagates out of the test.
    try {
      xlsx::ReadActiveSheet(path, limits);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  // Always writes bad.xlsx, which is why the tests that check a message's path compare it against
  // PathOf("bad.xlsx").
  std::string ReadFailure(const std::vector<Part>& parts, const xlsx::ReadLimits& limits = {}) {
    const std::string path = PathOf("bad.xlsx");
    WriteZip(path, parts);
    return ReadFailure(path, limits);
  }

  // Binary mode writes the bytes unchanged. The temporary stream closes at the end of the
  // statement, so the file is complete before the next read opens it.
  void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Each test instance gets its own folder, so the fixed file names used by the helpers never meet
  // across tests.
  testing_support::TemporaryFolder folder_{"xlsx-reader-test"};
};

// Collects the 1-based column numbers of a row's cells in the order the reader returned them, for
// example C1 and AA1 give 3 and 27.
std::vector<std::uint32_t> Columns(const xlsx::Row& row) {
  std::vector<std::uint32_t> columns;
  for (const xlsx::Cell& cell : row.cells) columns.push_back(cell.column);
  return columns;
}

// Columns are letters counted from A as 1: C is 3 and F is 6, and AA is 26 + 1 = 27. Gaps between
// stored cells are not filled.
TEST_F(ReaderTest, YieldsStoredCellsInColumnOrderWhateverTheirColumns) {
  auto rows = ReadRows(
      R"(<row r="1"><c r="C1"><v>1</v></c><c r="F1"><v>2</v></c><c r="AA1"><v>3</v></c></row>)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].number, 1u);
  EXPECT_EQ(Columns(rows[0]), (std::vector<std::uint32_t>{3, 6, 27}));
  EXPECT_EQ(rows[0].cells[2].kind, xlsx::CellKind::Number);
  EXPECT_EQ(rows[0].cells[2].number, 3);
}

TEST_F(ReaderTest, StoredEmptyCellTakesAPosition) {
  // A1 carries only a style and no value, yet it still yields a cell of kind Empty, so B1 sits at
  // index 1 rather than 0.
  auto rows = ReadRows(R"(<row r="1"><c r="A1" s="3"/><c r="B1"><v>7</v></c></row>)");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].cells.size(), 2u);
  EXPECT_EQ(rows[0].cells[0].kind, xlsx::CellKind::Empty);
  EXPECT_EQ(rows[0].cells[1].kind, xlsx::CellKind::Number);
}

TEST_F(ReaderTest, RowsWithoutStoredCellsAreSkipped) {
  // A self-closing row and a row with only height attributes both produce no Row. The surviving
  // row keeps its own number 5, not its position.
  auto rows = ReadRows(
      R"(<row r="1"/><row r="2" ht="20" customHeight="1"></row><row r="5"><c r="B5"><v>1</v></c></row>)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].number, 5u);
}

TEST_F(ReaderTest, CellsAndRowsWithoutReferenceFollowThePreviousOne) {
  // Traced: the first row has no r, so it becomes row 1 with cells in columns 1 and 2. Row 4
  // starts at C4, and the unreferenced cell after it becomes column 4. The last row follows row 4,
  // so it becomes 5, and its first cell starts again at column 1.
  auto rows = ReadRows(R"(<row><c><v>1</v></c><c><v>2</v></c></row>)"
                       R"(<row r="4"><c r="C4"><v>3</v></c><c><v>4</v></c></row>)"
                       R"(<row><c><v>5</v></c></row>)");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].number, 1u);
  EXPECT_EQ(Columns(rows[0]), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(rows[1].number, 4u);
  EXPECT_EQ(Columns(rows[1]), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(rows[2].number, 5u);
  EXPECT_EQ(Columns(rows[2]), (std::vector<std::uint32_t>{1}));
}

TEST_F(ReaderTest, RowsAndCellsComeTopToBottomAndLeftToRightWhateverTheFileOrder) {
  // Row 3 arrives twice and before row 1. The result is sorted by row, the two pieces of row 3
  // merge, A3 goes before B3, and the later B3 (99) replaces the earlier one (32).
  auto rows = ReadRows(R"(<row r="3"><c r="B3"><v>32</v></c><c r="A3"><v>31</v></c></row>)"
                       R"(<row r="1"><c r="A1"><v>11</v></c></row>)"
                       R"(<row r="3"><c r="B3"><v>99</v></c></row>)");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].number, 1u);
  EXPECT_EQ(rows[1].number, 3u);
  ASSERT_EQ(rows[1].cells.size(), 2u);
  EXPECT_EQ(rows[1].cells[0].number, 31);
  EXPECT_EQ(rows[1].cells[1].number, 99) << "the last cell of a repeated reference counts";
}

// A reference repeated in order within a row: the last of its cells counts, in its column's
// place, however many cells of a row are kept.
TEST_F(ReaderTest, ARepeatedReferenceInOrderKeepsItsLastCell) {
  // One file is read several times, each with a different cellsPerRow limit.
  const std::string path = PathOf("repeated.xlsx");
  WriteZip(path, Workbook({R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c>)"
                           R"(<c r="B1"><v>3</v></c></row>)"}));
  struct Case {
    std::size_t cellsPerRow;
    std::vector<std::pair<std::uint32_t, double>> expected;  // column and number
  };
  // Traced: with the limit at the maximum or at 2, both columns survive with A1's later value 2.
  // With 1, only column 1 is kept, still holding 2, so the repeated A1 replaces its first cell
  // instead of using up the one slot.
  for (const Case& c : {Case{std::numeric_limits<std::size_t>::max(), {{1, 2}, {2, 3}}},
                        Case{2, {{1, 2}, {2, 3}}}, Case{1, {{1, 2}}}}) {
    xlsx::ReadLimits limits;
    limits.cellsPerRow = c.cellsPerRow;
    const auto rows = xlsx::ReadActiveSheet(path, limits);
    ASSERT_EQ(rows.size(), 1u) << c.cellsPerRow;
    std::vector<std::pair<std::uint32_t, double>> cells;
    for (const xlsx::Cell& cell : rows[0].cells) cells.emplace_back(cell.column, cell.number);
    EXPECT_EQ(cells, c.expected) << c.cellsPerRow << " kept";
  }
}

TEST_F(ReaderTest, ReadsTheActiveSheet) {
  const std::vector<std::string> sheets = {R"(<row r="1"><c r="A1"><v>1</v></c></row>)",
                                           R"(<row r="1"><c r="A1"><v>2</v></c></row>)"};
  struct Case {
    int activeTab;
    double expected;
  };
  // Tab 1 picks the second sheet (value 2). Tabs 0, -1 and 7, the last past the two sheets, all
  // fall back to the first sheet (value 1).
  for (const Case& c : {Case{1, 2}, Case{0, 1}, Case{-1, 1}, Case{7, 1}}) {
    auto rows = ReadParts(Workbook(sheets, c.activeTab));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells[0].number, c.expected) << "activeTab " << c.activeTab;
  }
}

// A cell as a test expects it.
struct Expected {
  // The defaults let a case name just a kind and a number. why is appended to every failure
  // message of that cell.
  Expected(xlsx::CellKind kind, double number = 0, std::string text = "", bool formula = false,
           std::string why = "")
      : kind(kind), number(number), text(std::move(text)), formula(formula), why(std::move(why)) {}
  xlsx::CellKind kind;
  double number;
  std::string text;
  bool formula;
  std::string why;
};

// ASSERT_EQ on the count returns from this helper only, and the calling test goes on. number is
// compared exactly, so an expected literal must equal the double that the reader parses from the
// file's text.
void ExpectCells(const std::vector<xlsx::Cell>& cells, const std::vector<Expected>& expected) {
  ASSERT_EQ(cells.size(), expected.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(cells[i].kind, e.kind) << "cell " << i + 1 << " " << e.why;
    EXPECT_EQ(cells[i].number, e.number) << "cell " << i + 1 << " " << e.why;
    EXPECT_EQ(cells[i].text, e.text) << "cell " << i + 1 << " " << e.why;
    EXPECT_EQ(cells[i].formula, e.formula) << "cell " << i + 1 << " " << e.why;
  }
}

using Kind = xlsx::CellKind;

// Booleans carry 1 or 0 in number. A style (s="2") does not turn a number into anything else. An
// error keeps its code as text with number 0.
TEST_F(ReaderTest, ReadsBooleansNumbersAndErrors) {
  auto rows = ReadRows(R"(<row r="1"><c r="A1" t="b"><v>1</v></c><c r="B1" t="b"><v>0</v></c>)"
                       R"(<c r="C1" t="n"><v>-1.5E-3</v></c><c r="D1" s="2"><v>45000.25</v></c>)"
                       R"(<c r="E1" t="e"><v>#DIV/0!</v></c></row>)");
  ASSERT_EQ(rows.size(), 1u);
  ExpectCells(rows[0].cells,
              {
                  {Kind::Boolean, 1},
                  {Kind::Boolean, 0},
                  {Kind::Number, -1.5e-3},
                  {Kind::Number, 45000.25, "", false, "a date stays the number stored"},
                  {Kind::Error, 0, "#DIV/0!"},
              });
}

TEST_F(ReaderTest, ReadsTheCachedResultsOfFormulas) {
  // Each cell holds an <f> element, so formula is true for all six. The kind and value come from t
  // and the cached <v>.
  auto rows = ReadRows(R"(<row r="1"><c r="A1"><f>1+1</f><v>2</v></c>)"
                       R"(<c r="B1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>)"
                       R"(<c r="C1" t="b"><f>TRUE()</f><v>1</v></c>)"
                       R"(<c r="D1" t="e"><f>1/0</f><v>#DIV/0!</v></c>)"
                       R"(<c r="E1"><f>SUM(A1:D1)</f></c>)"
                       R"(<c r="F1" t="str"><f>""</f><v></v></c></row>)");
  ASSERT_EQ(rows.size(), 1u);
  // E1 has no <v> and comes back Empty. F1 has an empty <v> with t="str" and comes back as a
  // String whose text is empty.
  ExpectCells(rows[0].cells,
              {
                  {Kind::Number, 2, "", true},
                  {Kind::String, 0, "ab", true},
                  {Kind::Boolean, 1, "", true},
                  {Kind::Error, 0, "#DIV/0!", true},
                  {Kind::Empty, 0, "", true, "a formula without a cached result has no value"},
                  {Kind::String, 0, "", true, "an empty cached text is a value"},
              });
}

TEST_F(ReaderTest, ReadsSharedAndInlineTexts) {
  // Cells give indices 1, 0 and 2 into the table below. The inline " 12.5 " keeps its spaces and
  // is not turned into a number. The inline rich text joins its runs into "rich".
  std::vector<Part> parts =
      Workbook({R"(<row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1" t="s"><v>0</v></c>)"
                R"(<c r="C1" t="inlineStr"><is><t> 12.5 </t></is></c>)"
                R"(<c r="D1" t="inlineStr"><is><r><t>ri</t></r><r><rPr/><t>ch</t></r></is></c>)"
                R"(<c r="E1" t="s"><v>2</v></c></row>)"});
  // The count attribute is far larger than the three items present, and the reader still returns
  // exactly those items. The third item's rPh run is left out of its text.
  parts.push_back({"xl/sharedStrings.xml",
                   "<sst xmlns=\"" + MainNs +
                       "\" count=\"999999999\"><si><t>Angle</t></si><si><t>Value</t></si>"
                       "<si><r><t>1</t></r><r><t>2</t></r><rPh><t>x</t></rPh></si></sst>"});
  // Replaces the workbook's relationships so that rId1 still names the sheet and rId2 makes the
  // shared-strings part reachable.
  for (Part& part : parts) {
    if (part.name == "xl/_rels/workbook.xml.rels") {
      part.content = Relationships(Relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                                   Relationship("rId2", "sharedStrings", "sharedStrings.xml"));
    }
  }
  auto rows = ReadParts(parts);
  ASSERT_EQ(rows.size(), 1u);
  ExpectCells(rows[0].cells, {
                                 {Kind::SharedString, 0, "Value"},
                                 {Kind::SharedString, 0, "Angle"},
                                 {Kind::InlineString, 0, " 12.5 "},
                                 {Kind::InlineString, 0, "rich"},
                                 {Kind::SharedString, 0, "12", false,
                                  "rich runs join, phonetic runs do not count"},
                             });
}

TEST_F(ReaderTest, ReadsEmptyAndLongSharedTexts) {
  // 3 << 20 is 3,145,728 bytes. The empty text at index 0 must read as "" without disturbing its
  // neighbours.
  const std::string longText(3 << 20, 'y');  // longer than the blocks that hold short texts
  auto rows = ReadRows(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>)"
                       R"(<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c></row>)",
                       {"", "a", longText, "b"});
  ASSERT_EQ(rows.size(), 1u);
  ExpectCells(rows[0].cells, {{Kind::SharedString, 0, ""},
                              {Kind::SharedString, 0, "a"},
                              {Kind::SharedString, 0, longText},
                              {Kind::SharedString, 0, "b"}});
}

// Texts from 512 KiB on get memory of their own, shorter ones a place in the shared blocks: a
// text either side of that line, among short ones, reads back as it was.
TEST_F(ReaderTest, ReadsSharedTextsEitherSideOfTheLongTextLine) {
  // 512 << 10 = 524,288 bytes, the size from which a text gets memory of its own.
  constexpr std::size_t LongTextBytes = 512 << 10;
  // The seed shifts the letter pattern so texts of one length still differ. For example, size 3
  // with seed 1 gives 'b', 'i', 'p' (offsets 1, 8, 15).
  auto text = [](std::size_t size, int seed) {
    std::string letters(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
      letters[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return letters;
  };
  // Texts one byte below and exactly at the line, each pair preceded by a one-letter text, so that
  // short and long storage alternate.
  const std::vector<std::string> shared = {"x", text(LongTextBytes - 1, 1), text(LongTextBytes, 2),
                                           "y", text(LongTextBytes - 1, 3), text(LongTextBytes, 4)};
  std::string cells;
  // Cells carry no reference, so they take columns 1 to 6 in order.
  for (std::size_t i = 0; i < shared.size(); ++i)
    cells += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  const auto rows = ReadRows("<row>" + cells + "</row>", shared);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].cells.size(), shared.size());
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_EQ(rows[0].cells[i].kind, Kind::SharedString) << i;
    // Compares with == instead of EXPECT_EQ, so that a failure prints only sizes and the first 40
    // bytes rather than half a megabyte of text.
    EXPECT_TRUE(rows[0].cells[i].text == shared[i])
        << "text " << i << " of " << shared[i].size() << " bytes reads as "
        << rows[0].cells[i].text.size() << " bytes: " << rows[0].cells[i].text.substr(0, 40);
  }
}

TEST_F(ReaderTest, ReadsPrefixedElementNames) {
  // Every element uses a prefix instead of the default namespace.
  const std::string sheet = "<x:worksheet xmlns:x=\"" + MainNs +
                            "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\">"
                            "<x:v>4</x:v></x:c></x:row></x:sheetData></x:worksheet>";
  // The relationship id is R7, and its absolute target contains a ".." segment that must resolve
  // to xl/data/s.xml.
  const std::vector<Part> parts = {
      {"_rels/.rels", Relationships(Relationship("R1", "officeDocument", "/xl/workbook.xml"))},
      {"xl/workbook.xml", "<x:workbook xmlns:x=\"" + MainNs + "\" xmlns:rel=\"" + RelNs +
                              "\"><x:sheets><x:sheet name=\"S\" sheetId=\"1\" "
                              "rel:id=\"R7\"/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       Relationships(Relationship("R7", "worksheet", "/xl/worksheets/../data/s.xml"))},
      {"xl/data/s.xml", sheet},
  };
  auto rows = ReadParts(parts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 4);
}

TEST_F(ReaderTest, ReadsATenThousandRowSheet) {
  std::string rows;
  // Ten thousand rows in order, each with a numbered cell in A and 0.5 in B.
  for (int r = 1; r <= 10'000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c><c r=\"B" + std::to_string(r) + "\"><v>0.5</v></c></row>";
  }
  auto read = ReadRows(rows);
  ASSERT_EQ(read.size(), 10'000u);
  EXPECT_EQ(read.back().number, 10'000u);
  EXPECT_EQ(read.back().cells[0].number, 10'000);
}

// Sheets of several MiB inflate while they are parsed: every row arrives, and a failure while
// both go on is told as for a small sheet.
TEST_F(ReaderTest, ReadsAndRefusesLargeSheets) {
  constexpr int RowCount = 200'000;
  // Rows carry no r, so they number 1, 2, 3 and so on. At brokenRow the second cell is replaced by
  // a stray </c>, which makes the XML malformed there. extra is appended after the last row.
  auto rows = [](const std::string& extra, int brokenRow) {
    std::string xml;
    for (int r = 1; r <= RowCount; ++r) {
      xml += "<row><c><v>" + std::to_string(r) + "</v></c>" +
             (r == brokenRow ? "</c></row>" : "<c><v>0.5</v></c></row>");
    }
    return xml + extra;
  };
  const std::vector<Part> inOrder = Workbook({rows("", 0)});
  // Guards that the generated parts really reach the several-MiB size this test is about.
  ASSERT_GT(inOrder.back().content.size() + inOrder.front().content.size(), 4u << 20);

  const auto read = ReadParts(inOrder);
  ASSERT_EQ(read.size(), static_cast<std::size_t>(RowCount));
  // Samples every 9,973rd row from row 1, so both ends and the middle of the 200,000 rows are
  // checked.
  for (int r = 1; r <= RowCount; r += 9973) {
    ASSERT_EQ(read[r - 1].cells.size(), 2u);
    EXPECT_EQ(read[r - 1].number, static_cast<std::uint32_t>(r));
    EXPECT_EQ(read[r - 1].cells[0].number, r);
    EXPECT_EQ(read[r - 1].cells[1].number, 0.5);
  }

  // Read again, sorted, once row 1 comes again at the end; the cells that wait take more than
  // the default budget.
  const std::string disorder = PathOf("disorder.xlsx");
  // The extra row 1 at the very end puts the sheet out of order. The sorted result must give row 1
  // two cells: the first A1 (1) and the late B1 (7).
  WriteZip(disorder, Workbook({rows("<row r=\"1\"><c r=\"B1\"><v>7</v></c></row>", 0)}));
  xlsx::ReadLimits roomy;
  // 256 MiB, enough to hold the 200,000 waiting rows, which the default limit cannot.
  roomy.maxHeldBytes = std::uint64_t{256} << 20;
  const auto sorted = xlsx::ReadActiveSheet(disorder, roomy);
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(RowCount));
  ASSERT_EQ(sorted[0].cells.size(), 2u);
  EXPECT_EQ(sorted[0].cells[1].number, 7);
  EXPECT_EQ(sorted.back().cells[0].number, RowCount);

  // One break near the start and one near the end, so that a failure is reported the same way
  // whether little or most of the part has been inflated.
  EXPECT_NE(ReadFailure(Workbook({rows("", 10)})).find("is broken"), std::string::npos);
  EXPECT_NE(ReadFailure(Workbook({rows("", RowCount - 10)})).find("is broken"), std::string::npos);

  // A stored part whose bytes changed after its checksum was taken.
  const std::string damaged = PathOf("damaged.xlsx");
  // Passing true here produces a member whose XML bytes appear as-is in the file, which is what
  // lets the find below locate a value in the raw archive.
  WriteZip(damaged, inOrder, true);
  std::string bytes;
  {
    std::ifstream in(damaged, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The asserted find proves the value's digits appear literally in the archive.
  const std::size_t at = bytes.find("<v>123457</v>");
  ASSERT_NE(at, std::string::npos);
  // "<v>" takes offsets 0 to 2, so the digits 123457 sit at 3 to 8, and at + 8 turns the last 7
  // into 8 without changing the stored checksum.
  bytes[at + 8] = '8';
  WriteText(damaged, bytes);
  const std::string message = ReadFailure(damaged);
  // The message must call the file damaged and name its path.
  EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
  EXPECT_NE(message.find(damaged), std::string::npos) << message;
}

TEST_F(ReaderTest, RefusesFilesThatAreNoWorkbook) {
  const std::string text = PathOf("text.xlsx");
  // Plain CSV text under an .xlsx name.
  WriteText(text, "angle,value\n0,1\n");
  const std::string empty = PathOf("empty.xlsx");
  WriteText(empty, "");
  const std::string missing = PathOf("missing.xlsx");
  const std::string folder = folder_.path().string();

  const std::string good = PathOf("good.xlsx");
  WriteZip(good, Workbook({R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}));
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string cut = PathOf("cut.xlsx");
  // Half of a valid archive, which loses the directory at the end of the zip.
  WriteText(cut, bytes.substr(0, bytes.size() / 2));
  const std::string noWorkbook = PathOf("nobook.xlsx");
  WriteZip(noWorkbook, {{"readme.txt", "hello"}});
  // Opening a pipe for reading waits for a writer that never comes: it must be refused.
  const std::string pipe = PathOf("pipe.xlsx");
  // The FIFO is created inside the temporary folder with owner-only permissions.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string device = "/dev/null";

  struct Case {
    std::string path, expected;
  };
  // Case{empty, ""} checks only the shared prefix of the message. Any case fails if the read
  // throws nothing, because the prefix is then not found.
  for (const Case& c :
       {Case{text, "the file is not an .xlsx workbook"}, Case{empty, ""},
        Case{missing, "No such file or directory"}, Case{folder, "it is a folder"},
        Case{cut, "the file is cut short"},
        Case{noWorkbook, "the file is not an .xlsx workbook (it holds no workbook part)"},
        Case{pipe, "it is a device, pipe or socket, not a regular file"},
        Case{device, "it is a device, pipe or socket, not a regular file"}}) {
    const std::string message = ReadFailure(c.path);
    EXPECT_NE(message.find("Cannot read workbook \"" + c.path + "\": " + c.expected),
              std::string::npos)
        << message;
    // MessageRuleBreach returns "" when a message keeps the project's message rules for the given
    // path, and otherwise describes the breach.
    EXPECT_EQ(testing_support::MessageRuleBreach(message, c.path), "") << message;
  }
}

TEST_F(ReaderTest, RefusesBrokenParts) {
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string expected;  // part of the message
  };
  // Builds a normal workbook, then swaps the entire sheet part, root element included, for the
  // given text.
  auto withSheet = [](const std::string& sheetXml) {
    auto parts = Workbook({""});
    for (Part& part : parts) {
      if (part.name == "xl/worksheets/sheet1.xml") part.content = sheetXml;
    }
    return parts;
  };
  // Keeps a readable sheet but replaces the workbook's relationships part, so that only the way to
  // the sheet is broken.
  auto withWorkbookRels = [](const std::string& rels) {
    auto parts = Workbook({"<row><c><v>1</v></c></row>"});
    for (Part& part : parts) {
      if (part.name == "xl/_rels/workbook.xml.rels") part.content = rels;
    }
    return parts;
  };
  std::vector<Case> cases = {
      {"broken sheet XML", withSheet(SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></row>")),
       "is broken"},
      {"cut sheet XML", withSheet(SheetXml("<row>").substr(0, 60)), "is broken"},
      {"garbage reference", Workbook({R"(<row r="1"><c r="1A"><v>1</v></c></row>)"}),
       "cell reference \"1A\""},
      {"column past XFD", Workbook({R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"}),
       "cell reference \"XFE1\""},
      {"row zero", Workbook({R"(<row r="0"><c><v>1</v></c></row>)"}), "row number \"0\""},
      {"row past the sheet", Workbook({R"(<row r="1048577"><c><v>1</v></c></row>)"}), "row number"},
      {"number garbage", Workbook({R"(<row r="1"><c r="A1"><v>12abc</v></c></row>)"}),
       "not a number"},
      {"shared index without table", Workbook({R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"}),
       "shared string \"0\""},
      {"shared index out of range",
       Workbook({R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)"}, -1, {"a"}),
       "shared string \"5\""},
      {"unknown cell type", Workbook({R"(<row r="1"><c r="A1" t="zz"><v>1</v></c></row>)"}),
       "unknown type"},
      {"sheet part missing",
       withWorkbookRels(Relationships(Relationship("rId1", "worksheet", "worksheets/none.xml"))),
       "is missing"},
      {"target above the zip root",
       withWorkbookRels(Relationships(Relationship("rId1", "worksheet", "../../../etc/passwd"))),
       "outside the file"},
      {"external target",
       withWorkbookRels(
           Relationships("<Relationship Id=\"rId1\" Type=\"" + RelNs +
                         "/worksheet\" Target=\"file:///etc/passwd\" TargetMode=\"External\"/>")),
       "outside the file"},
      {"no relationship for the sheet", withWorkbookRels(Relationships("")), "names no part"},
      {"chart sheet active",
       withWorkbookRels(Relationships(Relationship("rId1", "chartsheet", "chartsheets/c.xml"))),
       "not a worksheet"},
      {"no sheets", Workbook({}), "has no sheet"},
      {"empty sheet part", withSheet(""), "the part \"xl/worksheets/sheet1.xml\" is empty"},
      {"sheet stored with bzip2",
       [&] {
         auto parts = Workbook({"<row><c><v>1</v></c></row>"});
         for (Part& part : parts) {
           // Only the compression method of the sheet member changes. The message names the part
           // and the method.
           if (part.name == "xl/worksheets/sheet1.xml") part.method = ZIP_CM_BZIP2;
         }
         return parts;
       }(),
       "\"xl/worksheets/sheet1.xml\" is compressed with bzip2, which this program cannot read"},
      {"text in an encoding it does not hold",
       withSheet("<?xml version=\"1.0\" encoding=\"SHIFT_JIS\"?>" +
                 SheetXml("<row><c t=\"inlineStr\"><is><t>\xff\xfe\x80\x81</t></is></c></row>")
                     .substr(SheetXml("").find("<worksheet"))),
       "input conversion failed"},
  };
  for (const Case& c : cases) {
    const std::string message = ReadFailure(c.parts);
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
    // Every refusal's message must also keep the message rules for the path of bad.xlsx.
    EXPECT_EQ(testing_support::MessageRuleBreach(message, PathOf("bad.xlsx")), "")
        << c.what << ": " << message;
  }
}

// Nesting, attributes and namespaces cost the parser memory or time for each one: a part that
// has more of them than any workbook is refused as it is met, one at the limits reads.
TEST_F(ReaderTest, RefusesStructuresBeyondAnyWorkbooksAndReadsThoseAtTheLimits) {
  // The <x> elements sit inside the second c after its v, one level per element. For depth 32 the
  // loop adds 28 of them, so the deepest is at 4 + 28 = 32.
  auto nested = [](int depth) {
    // worksheet, sheetData, row, c and v are five levels; the rest in between.
    std::string open, close;
    for (int i = 4; i < depth; ++i) {
      open += "<x>";
      close += "</x>";
    }
    return "<row><c><v>1</v></c><c><v>2</v>" + open + close + "</c></row>";
  };
  // The loop adds count - 1 attributes after r. For count 3 they are a1='=>"' and a2="=>'", since
  // odd and even indices alternate the quote.
  auto attributes = [](int count) {
    std::string row = "<row r=\"1\"";  // one attribute already
    // Values hold '=', '>' and the other kind of quote.
    for (int i = 1; i < count; ++i)
      row += " a" + std::to_string(i) + (i % 2 == 0 ? "=\"=>'\"" : "='=>\"'");
    return row + "><c><v>1</v></c><c><v>2</v></c></row>";
  };
  // The loop adds count - 2 declarations, so for 64 there are 62 on the row plus the worksheet's
  // 2, giving 64 in scope.
  auto namespaces = [](int count) {
    // The worksheet declares two: the main one and "r".
    std::string row = "<row";
    for (int i = 2; i < count; ++i) row += " xmlns:n" + std::to_string(i) + "=\"urn:x\"";
    return row + "><c><v>1</v></c><c><v>2</v></c></row>";
  };
  // '=' and '>' where no attribute is: in comments, instructions, CDATA sections and values.
  const std::string noAttributes =
      "<!-- a=1 b=2 > c=3 - d=4 --><?pi " + std::string(100, '=') + " > ?>" +
      "<row><c><v><![CDATA[1]]></v></c><c t=\"inlineStr\"><is><t><![CDATA[" +
      std::string(100, '=') + "]>]]></t></is></c></row>" + "<!---" + std::string(100, '=') +
      "->-->";
  struct Case {
    std::string what, rows, expected;  // "" where the sheet reads
  };
  const std::vector<Case> cases = {
      {"32 levels", nested(32), ""},
      {"33 levels", nested(33), "nest more than 32 deep"},
      {"64 attributes", attributes(64), ""},
      {"65 attributes", attributes(65), "an element has more than 64 attributes"},
      {"64 namespaces", namespaces(64), ""},
      {"65 namespaces", namespaces(65), "more than 64 namespaces in scope"},
      {"no attributes where '=' abounds", noAttributes, ""},
  };
  // Every case rewrites the same limits.xlsx.
  for (const Case& c : cases) {
    const std::string path = PathOf("limits.xlsx");
    WriteZip(path, Workbook({c.rows}));
    // An empty expected text means the read must succeed with one row of two cells.
    if (c.expected.empty()) {
      const auto rows = xlsx::ReadActiveSheet(path);
      ASSERT_EQ(rows.size(), 1u) << c.what;
      EXPECT_EQ(rows[0].cells.size(), 2u) << c.what;
    } else {
      const std::string message = ReadFailure(path);
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(testing_support::MessageRuleBreach(message, path), "") << c.what;
    }
  }
}

// Sets the unpacked size that a member's local and central headers declare.
void DeclareSize(const std::string& path, const std::string& member, std::uint32_t size) {
  // Reads the whole archive into memory, patches it and writes it back.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Finds each occurrence of a header signature and reads the 16-bit little-endian name length. It
  // writes the size only where the name matches member exactly, because the signature bytes can
  // also occur by chance inside compressed data. It returns how many headers it patched.
  auto patch = [&](const std::string& signature, std::size_t nameLengthAt, std::size_t nameAt,
                   std::size_t sizeAt) {
    int patched = 0;
    for (std::size_t at = 0; (at = bytes.find(signature, at)) != std::string::npos; ++at) {
      // Skips an occurrence too close to the end of the file to hold the name.
      if (at + nameAt + member.size() > bytes.size()) continue;
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
      const std::size_t nameLength = byte(nameLengthAt) | byte(nameLengthAt + 1) << 8;
      if (nameLength != member.size() || bytes.compare(at + nameAt, nameLength, member) != 0)
        continue;
      // Writes size as four little-endian bytes, for example 1000 becomes E8 03 00 00.
      for (std::size_t i = 0; i < 4; ++i) bytes[at + sizeAt + i] = static_cast<char>(size >> 8 * i);
      ++patched;
    }
    return patched;
  };
  // Offsets follow the zip format. In a local header the uncompressed size is at 22, the name
  // length at 26 and the name at 30. In a central header they are at 24, 28 and 46. Each header
  // must match exactly once.
  ASSERT_EQ(patch(std::string("PK\x03\x04", 4), 26, 30, 22), 1) << "local header";
  ASSERT_EQ(patch(std::string("PK\x01\x02", 4), 28, 46, 24), 1) << "central directory";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What deflate unpacks to far more than a workbook of the file's size holds is refused, whatever
// the zip declares: a part that declares more than the bound is refused before a byte of it is
// read (its broken start never reaches the parser), and one whose headers declare 1,000 bytes
// for its 80 MiB is stopped as it unpacks. A sheet out of order whose second reading would pass
// the bound is refused before that reading starts.
TEST_F(ReaderTest, RefusesWhatWouldUnpackFarBeyondTheFilesSize) {
  // 80 MiB of spaces, which deflate shrinks to a small file.
  std::string blanks(std::size_t{80} << 20, ' ');
  const std::string sheet = "xl/worksheets/sheet1.xml";
  const std::string honest = PathOf("honest.xlsx"), lying = PathOf("lying.xlsx");
  // The honest sheet is broken right at its start. Since its declared size is refused first, the
  // message is the bound message and never "is broken".
  WriteZip(honest, Workbook({"<row></c>" + blanks}));
  WriteZip(lying, Workbook({"<row><c><v>1</v></c></row>" + blanks}));
  DeclareSize(lying, sheet, 1000);
  {
    // Reopens the archive with libzip to confirm that the patched 1,000 bytes is the size a reader
    // sees.
    int error = 0;
    zip_t* archive = zip_open(lying.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat(archive, sheet.c_str(), 0, &stat), 0);
    EXPECT_EQ(stat.size, 1000u) << "the size that the reader is told";
    zip_discard(archive);
  }
  for (const std::string& path : {honest, lying}) {
    // 64 MiB and 100 times the file's size.
    const std::uint64_t boundMiB = ((std::uint64_t{64} << 20) + 100 * fs::file_size(path)) >> 20;
    const std::string message = ReadFailure(path);
    // The whole message must match exactly, including the part being read when the bound was
    // passed.
    EXPECT_EQ(message, "Cannot read workbook \"" + path + "\": it unpacks to more than " +
                           std::to_string(boundMiB) + " MiB (reading the part \"" + sheet +
                           "\"), far more than a workbook of its size holds; the file is refused");
  }

  // Cuts the blanks to 40 MiB. One pass over such a sheet stays within the bound, as the next line
  // checks.
  blanks.resize(std::size_t{40} << 20);
  const std::string disorder =
      "<row r=\"2\"><c><v>1</v></c></row>" + blanks + "<row r=\"1\"><c><v>1</v></c></row>";
  EXPECT_EQ(ReadFailure(Workbook({"<row><c><v>1</v></c></row>" + blanks})), "");
  EXPECT_NE(ReadFailure(Workbook({disorder})).find("it unpacks to more than"), std::string::npos);
}

// A value from the file is quoted in a message cut to about 100 characters, however long it is.
TEST_F(ReaderTest, MessagesQuoteValuesFromTheFileCutShort) {
  // A 1 MiB value, far longer than the roughly 100 characters a message may quote.
  const std::string huge(1 << 20, '7');
  const std::string hugeName(40'000, 'x');  // the parser takes names of up to 50,000 bytes
  // Wraps the given relationship elements, so that a case controls both the ids and the targets.
  auto withWorkbookRels = [](const std::string& rels) {
    auto parts = Workbook({"<row><c><v>1</v></c></row>"});
    for (Part& part : parts) {
      if (part.name == "xl/_rels/workbook.xml.rels") part.content = Relationships(rels);
    }
    return parts;
  };
  // Replaces name="Sheet1", which is 13 characters, with the given name, and empties the
  // relationships so that the read fails after the sheet name has been met.
  auto withSheetName = [](const std::string& name) {
    auto parts = Workbook({"<row><c><v>1</v></c></row>"});
    for (Part& part : parts) {
      if (part.name == "xl/workbook.xml") {
        const std::size_t at = part.content.find("name=\"Sheet1\"");
        part.content.replace(at, 13, "name=\"" + name + "\"");
      }
      if (part.name == "xl/_rels/workbook.xml.rels") part.content = Relationships("");
    }
    return parts;
  };
  struct Case {
    std::string what;
    std::vector<Part> parts;
  };
  // Each case puts the huge value in a different field that a message would quote.
  const std::vector<Case> cases = {
      {"cell reference", Workbook({"<row><c r=\"A" + huge + "\"><v>1</v></c></row>"})},
      {"row number", Workbook({"<row r=\"" + huge + "\"><c><v>1</v></c></row>"})},
      {"number text", Workbook({"<row><c><v>1" + huge + "x</v></c></row>"})},
      {"truth value", Workbook({"<row><c t=\"b\"><v>" + huge + "</v></c></row>"})},
      {"shared index", Workbook({"<row><c t=\"s\"><v>" + huge + "</v></c></row>"})},
      {"relationship target", withWorkbookRels("<Relationship Id=\"rId1\" Type=\"" + RelNs +
                                               "/worksheet\" Target=\"" + huge + ":x\"/>")},
      {"relationship id",
       withWorkbookRels(Relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                        Relationship(huge, "sharedStrings", "../../../x.xml"))},
      {"part name",
       withWorkbookRels(Relationship("rId1", "worksheet", "worksheets/" + huge + ".xml"))},
      {"sheet name", withSheetName(huge)},
      {"element name in the parser's words",
       Workbook({"<row><" + hugeName + "></" + hugeName + "x></row>"})},
  };
  for (const Case& c : cases) {
    const std::string message = ReadFailure(c.parts);
    const std::string prefix = "Cannot read workbook \"" + PathOf("bad.xlsx") + "\": ";
    // rfind with position 0 checks that the message starts with the prefix.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << c.what << ": " << message.substr(0, 300);
    EXPECT_EQ(testing_support::MessageRuleBreach(message, PathOf("bad.xlsx")), "")
        << c.what << ": " << message.substr(0, 500);
    // The ellipsis marks where a quoted value was cut.
    EXPECT_NE(message.find("\u2026"), std::string::npos) << c.what << ": " << message;
  }
}

// Every refusal releases the file: a descriptor kept open by each would, after enough of them,
// make the next good workbook fail for want of descriptors.
TEST_F(ReaderTest, RefusalsKeepNoFileOpen) {
  const std::string good = PathOf("good.xlsx");
  WriteZip(good, Workbook({"<row><c><v>1</v></c></row>"}));
  std::vector<std::string> refused;
  {
    // Two members of one name, and a sheet that is no XML: refused by the archive and by a part.
    auto parts = Workbook({"<row><c><v>1</v></c></row>"});
    // The placeholder name has the same length as the sheet's and differs in its last letter.
    // PatchFile then rewrites it in place, which leaves two members of one name.
    parts.push_back({"xl/worksheets/sheet1.xmQ", "x"});
    WriteZip(PathOf("twice.xlsx"), parts);
    testing_support::PatchFile(PathOf("twice.xlsx"), "sheet1.xmQ", "sheet1.xml");
    refused.push_back(PathOf("twice.xlsx"));
    // An unclosed <row>, so the sheet part is refused as broken XML.
    WriteZip(PathOf("broken.xlsx"), Workbook({"<row>"}));
    refused.push_back(PathOf("broken.xlsx"));
  }
  // In this process, first confirm that both files really are refused.
  for (const std::string& path : refused) ASSERT_NE(ReadFailure(path), "") << path;

  // The child process keeps the lowered descriptor limit away from the test process, and its
  // standard error goes to stderr.txt.
  const auto outcome = testing_support::RunInChild(
      [&]() -> std::string {
        // Room for a few descriptors beyond those open now.
        const int lowestFree = dup(0);
        close(lowestFree);
        const rlimit limit{static_cast<rlim_t>(lowestFree) + 4,
                           static_cast<rlim_t>(lowestFree) + 4};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
        // The loop makes 100 refusals against four spare descriptors, so keeping even one
        // descriptor per refusal would use them up long before the good read.
        for (int i = 0; i < 50; ++i) {
          for (const std::string& path : refused) {
            if (ReadFailure(path).empty()) return "read " + path;
          }
        }
        // After all the refusals, the good workbook must still read.
        const std::string failure = ReadFailure(good);
        return failure.empty() ? "good read" : failure;
      },
      PathOf("stderr.txt"));
  EXPECT_EQ(outcome.result, "good read");
}

// The XML library prints its own complaints on standard error unless told otherwise; a read
// prints nothing, and the complaint becomes the message.
TEST_F(ReaderTest, PrintsNothingOnStandardError) {
  const std::string path = PathOf("encoding.xlsx");
  auto parts = Workbook({""});
  for (Part& part : parts) {
    // Declares an encoding and holds bytes that fail conversion, so the XML library has a
    // complaint to make.
    if (part.name == "xl/worksheets/sheet1.xml")
      part.content = "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><worksheet xmlns=\"" + MainNs +
                     "\"><sheetData><row><c t=\"inlineStr\"><is><t>\xff\xfe\x80</t></is></c>"
                     "</row></sheetData></worksheet>";
  }
  WriteZip(path, parts);
  // The child's standard error is captured to a file, so anything the library prints shows up in
  // stderrText.
  const auto outcome =
      testing_support::RunInChild([&] { return ReadFailure(path); }, PathOf("stderr.txt"));
  // The library's complaint appears in parentheses after "is broken".
  EXPECT_NE(outcome.result.find("is broken (input conversion failed"), std::string::npos)
      << outcome.result;
  EXPECT_EQ(outcome.stderrText, "");
}

TEST_F(ReaderTest, StreamsSheetsInOrderAndRefusesWhatWouldHoldMoreThanTheLimit) {
  std::string ordered, reversed;
  // The ordered rows carry no r, so they number 1 to 1000. The reversed rows carry r from 1000
  // down to 1.
  for (int r = 1; r <= 1000; ++r) ordered += "<row><c><v>1</v></c></row>";
  for (int r = 1000; r >= 1; --r)
    reversed += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  // Out of place only at its end: the rows read before already overrun the limit.
  const std::string lateFirstRow = ordered + R"(<row r="1"><c><v>1</v></c></row>)";
  // 200 shared texts of 100 bytes each is 20,000 bytes of text, all held before any row is read.
  const auto manyTexts = Workbook({R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"}, -1,
                                  std::vector<std::string>(200, std::string(100, 'x')));
  xlsx::ReadLimits limits;
  // A 4,096-byte budget, small enough that each of the three workbooks below overruns it.
  limits.maxHeldBytes = 4096;

  // Rows already in order are handed on as they are read, so nothing accumulates against the
  // budget.
  EXPECT_EQ(ReadFailure(Workbook({ordered}), limits), "") << "a sheet in order holds nothing";
  for (const auto& parts : {Workbook({reversed}), Workbook({lateFirstRow}), manyTexts}) {
    const std::string message = ReadFailure(parts, limits);
    EXPECT_NE(message.find("need more than 4096 bytes"), std::string::npos) << message;
    // The same three workbooks read under the default budget.
    EXPECT_EQ(ReadFailure(parts), "") << "the default limit takes it";
  }
}

// The budget of what a read holds takes exactly its bytes.
TEST_F(ReaderTest, TheBudgetOfWhatAReadHoldsEndsExactlyAtItsLimit) {
  const std::string path = PathOf("small.xlsx");
  WriteZip(path, Workbook({""}));
  // A package built with a budget of 1,000 bytes, exercised directly without reading a sheet.
  const xlsx::package::Package package(path, 1000);
  package.Hold(999);
  package.Hold(1);
  // After 999 + 1 the budget is exactly full, so one more byte throws.
  EXPECT_THROW(package.Hold(1), xlsx::Error);
  package.Release(2);
  package.Hold(1);
  std::uint64_t accounted = 0;
  // Accounting 2 more bytes on top of the 999 held would reach 1,001, so it throws.
  EXPECT_THROW(package.Account(accounted, 2), xlsx::Error);
}

// Long shared texts get memory of their own, counted like the short ones: the table is refused
// just past the budget and read just below it.
TEST_F(ReaderTest, LongSharedTextsCountAgainstTheBudget) {
  // 600 << 10 is 614,400 bytes per text, and each copy gets a distinct numeric suffix.
  const std::string text(600 << 10, '5');  // long enough for memory of its own
  // 48 texts take about 29.5 million bytes, below the default budget of 33,554,432 (32 MiB). 56
  // texts take about 34.4 million, above it.
  for (const auto& [count, refused] : {std::pair{48, false}, std::pair{56, true}}) {
    std::vector<std::string> shared;
    for (int i = 0; i < count; ++i) shared.push_back(text + std::to_string(i));
    const std::string message =
        ReadFailure(Workbook({R"(<row><c t="s"><v>1</v></c></row>)"}, -1, shared));
    EXPECT_EQ(message.find("need more than 33554432 bytes") != std::string::npos, refused)
        << count << " texts of 600 KiB: " << message;
  }
}

// What a sheet out of order costs before it is refused: a reading that already met more rows
// than sorting could hold, or a second reading that would unpack past the read's bound, is
// refused without reading again; reading again would hold some 30 MiB of rows first.
TEST_F(ReaderTest, ASheetOutOfOrderThatCannotBeReadAgainIsRefusedWithoutReadingAgain) {
  std::string manyRows;
  // Each row is 15 bytes, so this is about 9 MB for 600,000 rows. someRows is about 3 MB for
  // 200,000.
  for (int r = 0; r < 600'000; ++r) manyRows += "<row><c/></row>";
  std::string someRows;
  for (int r = 0; r < 200'000; ++r) someRows += "<row><c/></row>";
  // An explicit row 1 after all the others puts the sheet out of order only at its end.
  const std::string late = "<row r=\"1\"><c/></row>";
  struct Case {
    std::string what, rows, expected;
  };
  const std::vector<Case> cases = {
      {"rows met beyond what sorting holds", manyRows + late, "need more than 33554432 bytes"},
      {"rows that sorting holds, then blanks past the unpacking bound",
       someRows + std::string(std::size_t{62} << 20, ' ') + late, "it unpacks to more than"},
  };
  // The most extra peak memory allowed before the read is refused, 12 MiB.
  constexpr std::size_t BoundBytes = std::size_t{12} << 20;
  for (const Case& c : cases) {
    const std::string path = PathOf("late.xlsx");
    WriteZip(path, Workbook({c.rows}));
    const auto outcome = testing_support::RunInChild(
        [&]() -> std::string {
          // Ignores every row, so the memory measured is the reader's own. Restart is also a
          // no-op.
          class Discard : public xlsx::RowHandler {
            void Row(std::uint32_t, std::span<const xlsx::CellView>) override {}
            void Restart() override {}
          } discard;
          // Measures peak memory above what the child held when this object was created.
          const testing_support::ExtraPeakMemory memory;
          std::string message = "read";
          try {
            xlsx::ReadActiveSheet(path, discard);
          } catch (const xlsx::Error& error) {
            message = error.what();
          }
          // Under a sanitizer, shadow memory inflates the resident size, so the memory check is
          // skipped there.
          if (!testing_support::SanitizerShadowsResidentMemory && memory.Bytes() > BoundBytes)
            return "held " + std::to_string(memory.Bytes() >> 20) + " MiB: " + message;
          return message;
        },
        PathOf("stderr.txt"));
    EXPECT_NE(outcome.result.find(c.expected), std::string::npos)
        << c.what << ": " << outcome.result;
    // A result that starts with "held" means the memory bound was passed, whatever the message.
    EXPECT_EQ(outcome.result.find("held"), std::string::npos) << c.what << ": " << outcome.result;
  }
}

TEST_F(ReaderTest, KeepsTheFirstCellsOfEachRowWhateverTheFileOrder) {
  // Row 2 comes in three pieces, its cells out of order, B2 twice; row 1 after it.
  const std::string rows = R"(<row r="2"><c r="D2"><v>4</v></c><c r="B2"><v>20</v></c></row>)"
                           R"(<row r="1"><c r="C1"><v>3</v></c><c r="A1"><v>1</v></c></row>)"
                           R"(<row r="2"><c r="E2"><v>5</v></c><c r="B2"><v>2</v></c></row>)"
                           R"(<row r="2"><c r="F2"><v>6</v></c></row>)"
                           R"(<row r="3"><c r="A3"><v>7</v></c></row>)";
  const std::string path = PathOf("order.xlsx");
  WriteZip(path, Workbook({rows}));
  struct Case {
    std::size_t cellsPerRow;
    std::vector<std::vector<double>> expected;  // the kept numbers of rows 1, 2, 3
  };
  // Zero keeps rows with no cells, still three of them. The limit keeps a row's lowest columns,
  // not its first-met cells: with 2, row 2 keeps B2 and D2, although D2 came first in the file.
  for (const Case& c : {Case{0, {{}, {}, {}}}, Case{1, {{1}, {2}, {7}}},
                        Case{2, {{1, 3}, {2, 4}, {7}}}, Case{99, {{1, 3}, {2, 4, 5, 6}, {7}}}}) {
    xlsx::ReadLimits limits;
    limits.cellsPerRow = c.cellsPerRow;
    const auto read = xlsx::ReadActiveSheet(path, limits);
    ASSERT_EQ(read.size(), 3u) << c.cellsPerRow;
    for (std::size_t r = 0; r < read.size(); ++r) {
      EXPECT_EQ(read[r].number, r + 1);
      std::vector<double> numbers;
      for (const xlsx::Cell& cell : read[r].cells) numbers.push_back(cell.number);
      EXPECT_EQ(numbers, c.expected[r]) << "row " << r + 1 << ", " << c.cellsPerRow << " kept";
    }
  }
}

TEST_F(ReaderTest, RefusesDuplicatePartNamesAsDamage) {
  // libzip writes no name twice: write distinct names of one length and make them equal after.
  const std::string sheet = "xl/worksheets/sheet1.xml";
  // Both names have the same 24-character length as the placeholder. The second differs only in
  // letter case and is still refused, so part names are compared without regard to case.
  for (const std::string& twin : {sheet, std::string("XL/Worksheets/Sheet1.XML")}) {
    auto parts = Workbook({R"(<row r="1"><c r="A1"><v>1</v></c></row>)"});
    const std::string placeholder = "xl/worksheets/sheet1.xmQ";
    parts.push_back({placeholder, SheetXml(R"(<row r="1"><c r="A1"><v>2</v></c></row>)")});
    const std::string path = PathOf("twice.xlsx");
    WriteZip(path, parts);
    // Rewrites the placeholder name in the file itself, because libzip will not write two members
    // with the same name.
    testing_support::PatchFile(path, placeholder, twin);
    const std::string message = ReadFailure(path);
    EXPECT_NE(message.find("Cannot read workbook \"" + path + "\": the file is damaged"),
              std::string::npos)
        << message;
  }
}

// CellPosition lists the row first, so B7 gives {7, 2}.
TEST(CellReference, ParsesValidReferencesAndRejectsGarbage) {
  struct Case {
    std::string text;
    std::optional<xlsx::CellPosition> expected;
  };
  // Rejected forms include lowercase letters, absolute $ markers, trailing spaces, leading zeros,
  // row 0, any row or column past the sheet's last, and a row number too long for any integer.
  const std::vector<Case> cases = {
      {"A1", xlsx::CellPosition{1, 1}},
      {"B7", xlsx::CellPosition{7, 2}},
      {"Z9", xlsx::CellPosition{9, 26}},
      {"AA10", xlsx::CellPosition{10, 27}},
      {"XFD1048576", xlsx::CellPosition{1048576, 16384}},
      {"", std::nullopt},
      {"A", std::nullopt},
      {"1", std::nullopt},
      {"A0", std::nullopt},
      {"A01", std::nullopt},
      {"a1", std::nullopt},
      {"$A$1", std::nullopt},
      {"A1 ", std::nullopt},
      {"XFE1", std::nullopt},
      {"AAAA1", std::nullopt},
      {"A1048577", std::nullopt},
      {"A-1", std::nullopt},
      {"A99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xlsx::ParseCellReference(c.text), c.expected) << c.text;
  // CellReference is the inverse of parsing, taking the row first: {360, 4} gives D360 and {5, 27}
  // gives AA5.
  EXPECT_EQ(xlsx::CellReference({1, 1}), "A1");
  EXPECT_EQ(xlsx::CellReference({360, 4}), "D360");
  EXPECT_EQ(xlsx::CellReference({5, 27}), "AA5");
  EXPECT_EQ(xlsx::CellReference({1048576, 16384}), "XFD1048576");
}

TEST(DecimalNumber, ReadsWholeDecimalTextsOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Surrounding space, tab, CR, LF, VT and FF are accepted, as are a sign and a dot at either end.
  // Overflow gives ±infinity and underflow gives 0. Hex, inf, nan, commas, embedded spaces and
  // doubled signs are refused.
  const std::vector<Case> cases = {
      {"12.5", 12.5},
      {"-3", -3.0},
      {"1e-8", 1e-8},
      {" \t12.5\r\n", 12.5},
      {"\v12.5\f", 12.5},
      {"+4", 4.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1e3},
      {"-0", -0.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"Angle", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"12 kg", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"1.2.3", std::nullopt},
      {"\xC2\xA0"
       "1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = xlsx::ParseDecimalNumber(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "\"" << c.text << "\"";
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
      // signbit is compared too, because -0.0 equals 0.0 under EXPECT_EQ.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected)) << c.text;
    }
  }
  // 400 zeros after the point and then a 1 is 1e-401, which underflows to 0. A 1 followed by 400
  // zeros overflows to infinity.
  std::string longZeros = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(xlsx::ParseDecimalNumber(longZeros), 0.0);
  EXPECT_EQ(xlsx::ParseDecimalNumber("1" + std::string(400, '0')), inf);
}

// Texts of millions of digits read as the number they spell, correctly rounded: where the first
// digit stands decides over- and underflow, and every digit may decide the rounding.
TEST(DecimalNumber, ReadsNumbersOfAnyLength) {
  // Holds two million zeros.
  const std::string millionZeros(2'000'000, '0');
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what, text;
    double expected;
  };
  // Traced: 1 followed by 2,000,000 zeros is 1e2000000, so e-1500000 leaves 1e500000, which is
  // infinity. e-2000010 leaves 1e-10. The fraction 0.(2,000,000 zeros)1 is 1e-2000001, so times
  // 1e1500000 it underflows to 0 and times 1e2000005 it is 1e4, negated.
  const std::vector<Case> cases = {
      {"huge digits, large negative exponent", "1" + millionZeros + "e-1500000", inf},
      {"huge digits, larger negative exponent", "1" + millionZeros + "e-2000010", 1e-10},
      {"tiny fraction, large exponent", "0." + millionZeros + "1e1500000", 0.0},
      {"tiny fraction, larger exponent", "-0." + millionZeros + "1e2000005", -1e4},
      // 2^53 + 1 lies midway between two doubles: a last digit far away rounds it up.
      {"midway, then a digit", "9007199254740993." + millionZeros + "1", 9007199254740994.0},
      {"midway exactly", "9007199254740993." + millionZeros, 9007199254740992.0},
      {"exponent of many leading zeros", "1e-" + millionZeros + "1", 0.1},
      {"exponent of many digits", "1e" + std::string(2'000'000, '9'), inf},
      {"negative exponent of many digits", "1e-" + std::string(2'000'000, '9'), 0.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = xlsx::ParseDecimalNumber(c.text);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.expected) << c.what;
    // Confirms every zero result is positive zero and the -1e4 result keeps its sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.expected)) << c.what;
  }
}

}  // namespace
