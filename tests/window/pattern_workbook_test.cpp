// The pattern rules of workbooks: which stored cells make the horizontal and the
// vertical lines, the numbers texts give, and the sheet that Save writes.

#include "window/pattern_workbook.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bell_curve.h"
#include "tests/support/child_process.h"
#include "tests/support/hostile_sheets.h"
#include "tests/support/message_rule.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "window/number_text.h"
#include "xlsx/reader.h"

namespace {

namespace fs = std::filesystem;

// Namespace of the workbook, worksheet and shared-string root elements written below.
const std::string MainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the r: prefix in workbook.xml and as the stem of every relationship Type.
const std::string RelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Root element of a package relationship part, holding the given Relationship elements.
std::string Relationships(const std::string& items) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         items + "</Relationships>";
}
// The Type is RelNs, a slash and the short type: "worksheet" names a worksheet relationship.
std::string Relationship(const std::string& id, const std::string& type,
                         const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + RelNs + "/" + type + "\" Target=\"" + target +
         "\"/>";
}

// Writes a workbook whose sheets hold the given rows (the inner XML of sheetData), with the given
// shared-string table; activeTab < 0 marks no sheet active.
void WriteWorkbook(const std::string& path, const std::vector<std::string>& sheetRows,
                   const std::vector<std::string>& sharedStrings = {}, int activeTab = -1,
                   zip_int32_t sheetCompression = ZIP_CM_DEFLATE) {
  // Every part's name and content is kept here until zip_close, since that is when libzip reads
  // the buffers handed to zip_source_buffer.
  std::vector<std::pair<std::string, std::string>> parts;
  std::string sheets, rels;
  // Sheet i is numbered i + 1 everywhere: name SheetN, sheetId N, relationship rIdN and part
  // worksheets/sheetN.xml. The rId1 in _rels/.rels belongs to a different relationship part and
  // does not clash with it.
  for (std::size_t i = 0; i < sheetRows.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    sheets += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += Relationship("rId" + n, "worksheet", "worksheets/sheet" + n + ".xml");
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", "<worksheet xmlns=\"" + MainNs +
                                                               "\"><sheetData>" + sheetRows[i] +
                                                               "</sheetData></worksheet>");
  }
  // xml:space="preserve" keeps blanks at the ends of texts such as " 12.5 ". Texts go in
  // unescaped, so they must hold no XML markup characters.
  std::string items;
  for (const std::string& text : sharedStrings)
    items += "<si><t xml:space=\"preserve\">" + text + "</t></si>";
  // The shared-string part and its relationship are written even when the table is empty.
  parts.emplace_back("xl/sharedStrings.xml", "<sst xmlns=\"" + MainNs + "\">" + items + "</sst>");
  rels += Relationship("rIdS", "sharedStrings", "sharedStrings.xml");
  // A negative activeTab leaves out bookViews altogether; otherwise it is the zero-based sheet
  // index.
  const std::string views = activeTab < 0 ? ""
                                          : "<bookViews><workbookView activeTab=\"" +
                                                std::to_string(activeTab) + "\"/></bookViews>";
  parts.emplace_back("_rels/.rels",
                     Relationships(Relationship("rId1", "officeDocument", "xl/workbook.xml")));
  parts.emplace_back("xl/workbook.xml", "<workbook xmlns=\"" + MainNs + "\" xmlns:r=\"" + RelNs +
                                            "\">" + views + "<sheets>" + sheets +
                                            "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", Relationships(rels));

  int error = 0;
  // ZIP_TRUNCATE replaces an existing file, so one path can be written again within a test. Each
  // fatal ASSERT below returns only from this helper, and the caller goes on.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    // Only sheet parts take sheetCompression, at level 9; every other part keeps the library's
    // default.
    if (name.starts_with("xl/worksheets/")) {
      ASSERT_EQ(
          zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), sheetCompression, 9),
          0);
    }
  }
  // The archive is written to disk only here.
  ASSERT_EQ(zip_close(archive), 0);
}

// Each test gets its own temporary folder, and Read rewrites read.xlsx there on every call.
class PatternWorkbookTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  // Writes the rows as the only sheet, with no active tab marked, and reads them back.
  window::PatternTexts Read(const std::string& rows, const std::vector<std::string>& shared = {}) {
    const std::string path = PathOf("read.xlsx");
    WriteWorkbook(path, {rows}, shared);
    return window::ReadPatternWorkbook(path);
  }

  testing_support::TemporaryFolder folder_{"pattern-workbook-test"};
};

// A row of cells given as (reference, inner XML and attributes), e.g. {"A1", "<v>1</v>"}.
std::string Row(int number, const std::vector<std::pair<std::string, std::string>>& cells) {
  // The body takes one of three forms. Starting with '<', it holds child elements. Without '<' and
  // without '>', it holds attributes only and makes an empty cell. Otherwise it holds attributes
  // whose '>' closes the start tag: {"C1", "t=\"e\"><v>#N/A</v>"} gives <c r="C1"
  // t="e"><v>#N/A</v></c>. An empty body gives <c r="..."></c>.
  std::string xml = "<row r=\"" + std::to_string(number) + "\">";
  for (const auto& [reference, body] : cells) {
    const std::size_t close = body.find('>');
    const bool attributesOnly = !body.empty() && body.front() != '<';
    if (attributesOnly && close == std::string::npos) {
      xml += "<c r=\"" + reference + "\" " + body + "/>";
    } else if (attributesOnly) {
      xml += "<c r=\"" + reference + "\" " + body + "</c>";
    } else {
      xml += "<c r=\"" + reference + "\">" + body + "</c>";
    }
  }
  return xml + "</row>";
}

// Position counts a row's stored cells, not its column letters. In row 1, C and D are first and
// second, so they make the horizontal pair. In row 3, B and E make the horizontal pair, and G and
// Z are third and fourth, the vertical pair.
TEST_F(PatternWorkbookTest, PositionsCountStoredCellsWhateverTheirColumns) {
  const auto texts = Read(
      Row(1, {{"C1", "<v>10</v>"}, {"D1", "<v>0.5</v>"}}) +
      Row(3,
          {{"B3", "<v>20</v>"}, {"E3", "<v>0.25</v>"}, {"G3", "<v>-90</v>"}, {"Z3", "<v>1</v>"}}));
  EXPECT_EQ(texts.horizontal, "10 0.5\n20 0.25");
  EXPECT_EQ(texts.vertical, "-90 1");
}

// A1 carries only a style, yet it still takes position 1, so the pair of positions 1 and 2 has no
// value.
TEST_F(PatternWorkbookTest, AStoredEmptyCellTakesAPosition) {
  const auto texts =
      Read(Row(1, {{"A1", "s=\"1\""}, {"B1", "<v>2</v>"}, {"C1", "<v>3</v>"}, {"D1", "<v>4</v>"}}));
  EXPECT_EQ(texts.horizontal, "") << "cell 1 holds no value: no horizontal pair";
  EXPECT_EQ(texts.vertical, "3 4");
}

// Row 1 loses only its vertical pair to the error in C1, and row 2 only its horizontal pair to the
// error in A2.
TEST_F(PatternWorkbookTest, TestsThePairsIndependently) {
  const auto texts = Read(Row(1, {{"A1", "<v>1</v>"},
                                  {"B1", "<v>2</v>"},
                                  {"C1", "t=\"e\"><v>#N/A</v>"},
                                  {"D1", "<v>4</v>"}}) +
                          Row(2, {{"A2", "t=\"e\"><v>#REF!</v>"},
                                  {"B2", "<v>2</v>"},
                                  {"C2", "<v>5</v>"},
                                  {"D2", "<v>6</v>"}}));
  EXPECT_EQ(texts.horizontal, "1 2");
  EXPECT_EQ(texts.vertical, "5 6");
}

// A third cell alone makes no vertical pair, row 2's fifth cell is ignored, and row 3's single
// cell gives nothing.
TEST_F(PatternWorkbookTest, ThreeCellsGiveAHorizontalPairOnlyAndFifthCellsChangeNothing) {
  const auto texts = Read(Row(1, {{"A1", "<v>1</v>"}, {"B1", "<v>2</v>"}, {"C1", "<v>3</v>"}}) +
                          Row(2, {{"A2", "<v>5</v>"},
                                  {"B2", "<v>6</v>"},
                                  {"C2", "<v>7</v>"},
                                  {"D2", "<v>8</v>"},
                                  {"E2", "<v>9</v>"}}) +
                          Row(3, {{"A3", "<v>9</v>"}}));
  EXPECT_EQ(texts.horizontal, "1 2\n5 6");
  EXPECT_EQ(texts.vertical, "7 8");
}

// activeTab 1 is zero-based, so the second sheet is read.
TEST_F(PatternWorkbookTest, ReadsTheActiveSecondSheet) {
  const std::string path = PathOf("two.xlsx");
  WriteWorkbook(path,
                {Row(1, {{"A1", "<v>1</v>"}, {"B1", "<v>1</v>"}}),
                 Row(1, {{"A1", "<v>2</v>"}, {"B1", "<v>2</v>"}})},
                {}, 1);
  EXPECT_EQ(window::ReadPatternWorkbook(path).horizontal, "2 2");
}

TEST_F(PatternWorkbookTest, BooleansReadAsOneAndZero) {
  const auto texts = Read(Row(1, {{"A1", "t=\"b\"><v>1</v>"}, {"B1", "t=\"b\"><v>0</v>"}}));
  EXPECT_EQ(texts.horizontal, "1 0");
}

// Row 1 gives 2 and the number text "0.5"; C1 has no cached value, so no vertical pair. Row 2
// loses its horizontal pair to B2's cached error and its vertical pair to the text "x". Row 3
// gives TRUE as 1 and 0.25.
TEST_F(PatternWorkbookTest, FormulasGiveTheirCachedResults) {
  const auto texts =
      Read(Row(1, {{"A1", "<f>1+1</f><v>2</v>"},
                   {"B1", "t=\"str\"><f>\"0.5\"</f><v>0.5</v>"},
                   {"C1", "<f>A1*2</f>"},
                   {"D1", "<v>1</v>"}}) +
           Row(2, {{"A2", "t=\"b\"><f>TRUE()</f><v>1</v>"},
                   {"B2", "t=\"e\"><f>1/0</f><v>#DIV/0!</v>"},
                   {"C2", "t=\"str\"><f>\"x\"</f><v>x</v>"},
                   {"D2", "<v>1</v>"}}) +
           Row(3, {{"A3", "t=\"b\"><f>TRUE()</f><v>1</v>"}, {"B3", "<f>A1</f><v>0.25</v>"}}));
  EXPECT_EQ(texts.horizontal, "2 0.5\n1 0.25") << "a cached error gives no number";
  EXPECT_EQ(texts.vertical, "") << "no cached result, or a cached text that is no number";
}

TEST_F(PatternWorkbookTest, TextsGiveANumberOnlyWhenTheyAreOne) {
  // Shared strings: 0 "Angle", 1 "Value", 2 " 12.5 ", 3 "1e-8", 4 "12 kg".
  const std::vector<std::string> shared = {"Angle", "Value", " 12.5 ", "1e-8", "12 kg"};
  // Row 1 is all header text. Row 2 reads " 12.5 " despite its blanks, "1e-8" in exponent form,
  // and two inline strings. Row 3 gives nothing, because "12 kg" and "north" are no numbers.
  const auto texts = Read(Row(1, {{"A1", "t=\"s\"><v>0</v>"},
                                  {"B1", "t=\"s\"><v>1</v>"},
                                  {"C1", "t=\"s\"><v>0</v>"},
                                  {"D1", "t=\"s\"><v>1</v>"}}) +
                              Row(2, {{"A2", "t=\"s\"><v>2</v>"},
                                      {"B2", "t=\"s\"><v>3</v>"},
                                      {"C2", "t=\"inlineStr\"><is><t>-3</t></is>"},
                                      {"D2", "t=\"inlineStr\"><is><t>0.5</t></is>"}}) +
                              Row(3, {{"A3", "t=\"s\"><v>4</v>"},
                                      {"B3", "<v>1</v>"},
                                      {"C3", "t=\"inlineStr\"><is><t>north</t></is>"},
                                      {"D3", "<v>1</v>"}}),
                          shared);
  EXPECT_EQ(texts.horizontal, "12.5 1e-8")
      << "a header row gives no point; number texts give their numbers";
  EXPECT_EQ(texts.vertical, "-3 0.5");
}

TEST_F(PatternWorkbookTest, DatesStoredAsTextGiveTheirSerialNumbers) {
  // Row 1 gives 45352 and 61.5, half a day after serial 61. C1 would be 1, but D1 is no date. A2
  // has blanks inside, C2 has text after the time and D2 names a day February lacks, so row 2
  // gives neither pair, whatever B2 reads as.
  const auto texts = Read(Row(1, {{"A1", "t=\"d\"><v>2024-03-01</v>"},
                                  {"B1", "t=\"d\"><v>1900-03-01T12:00:00</v>"},
                                  {"C1", "t=\"d\"><v>1900-01-01</v>"},
                                  {"D1", "t=\"d\"><v>not a date</v>"}}) +
                          Row(2, {{"A2", "t=\"d\"><v>2024- 3- 1</v>"},
                                  {"B2", "t=\"d\"><v>2024-03-01T12:30:15.5Z</v>"},
                                  {"C2", "t=\"d\"><v>2024-03-01T12:30xyz</v>"},
                                  {"D2", "t=\"d\"><v>2024-02-30</v>"}}));
  EXPECT_EQ(texts.horizontal, "45352 61.5");
  EXPECT_EQ(texts.vertical, "");
}

TEST_F(PatternWorkbookTest, DatesBeforeTheFictitiousLeapDayCountOneLess) {
  // The 1900 date system counts a 29 February 1900: serial 60 is that day, so every date
  // before 1 March 1900 is one day less than its distance from 30 December 1899.
  struct Case {
    std::string date, serial;
  };
  // 28 February 1900 is 59 and 1 March is 61: serial 60 is the fictitious 29 February.
  const std::vector<Case> cases = {
      {"1900-01-01", "1"},  {"1900-01-01T12:00:00", "1.5"}, {"1900-01-31", "31"},
      {"1900-02-28", "59"}, {"1900-03-01", "61"},           {"2024-03-01", "45352"},
  };
  std::string rows, expected;
  int r = 0;
  // Each date gets its own row, with 0 in B, so each expected line is the serial followed by " 0".
  for (const Case& c : cases) {
    ++r;
    rows += Row(r, {{"A" + std::to_string(r), "t=\"d\"><v>" + c.date + "</v>"},
                    {"B" + std::to_string(r), "<v>0</v>"}});
    expected += (expected.empty() ? "" : "\n") + c.serial + " 0";
  }
  EXPECT_EQ(Read(rows).horizontal, expected);
}

// The second row-1 element merges with the first by column into A1=5, B1=10, C1=0.5 and D1=7,
// which comes before row 2.
TEST_F(PatternWorkbookTest, RowsOutOfOrderGiveTheLinesOfTheSortedSheet) {
  // Row 1 comes again after row 2, with a cell before the ones it had.
  const auto texts = Read(Row(1, {{"B1", "<v>10</v>"}, {"C1", "<v>0.5</v>"}}) +
                          Row(2, {{"A2", "<v>20</v>"}, {"B2", "<v>0.25</v>"}}) +
                          Row(1, {{"A1", "<v>5</v>"}, {"D1", "<v>7</v>"}}));
  EXPECT_EQ(texts.horizontal, "5 10\n20 0.25");
  EXPECT_EQ(texts.vertical, "0.5 7");
}

TEST_F(PatternWorkbookTest, SmallHostileWorkbooksReadWithinTheirMemoryBound) {
  // Each file is read in a child process whose address space is capped at what is already mapped
  // plus 64 MiB; under a sanitizer that reserves address space, such a cap cannot be set.
  if (testing_support::SanitizerReservesAddressSpace) GTEST_SKIP() << "no address-space cap here";
  struct Case {
    std::string what, file;
    std::string expected;  // the horizontal text, or "exception: " and the start of the refusal
  };
  std::vector<Case> cases;
  {
    // One text of 2 MiB that 20,000 cells refer to: a number, padded with blanks.
    const std::string padded = "1" + std::string(2 << 20, ' ');
    std::string rows;
    for (int r = 1; r <= 5000; ++r)
      rows +=
          "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c>"
          "<c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>";
    const std::string path = PathOf("shared.xlsx");
    WriteWorkbook(path, {rows}, {padded});
    std::string lines = "1 1";
    for (int r = 2; r <= 5000; ++r) lines += "\n1 1";
    cases.push_back({"a long shared text in every cell", path, lines});
  }
  {
    // Two million cells stored without a value, then one pair.
    std::string row = "<row>";
    // 2000 rows of 1000 value-less cells make two million stored cells ahead of the one pair "5
    // 6".
    for (int c = 0; c < 1000; ++c) row += "<c/>";
    row += "</row>";
    std::string rows;
    for (int r = 0; r < 2000; ++r) rows += row;
    rows += "<row><c><v>5</v></c><c><v>6</v></c></row>";
    const std::string path = PathOf("empty.xlsx");
    WriteWorkbook(path, {rows});
    cases.push_back({"millions of empty cells", path, "5 6"});
  }
  {
    const std::string path = PathOf("nested.xlsx");
    // The expected refusal names the 32-level nesting limit and the sheet part.
    WriteWorkbook(path, {testing_support::NestedMillionsDeep()});
    cases.push_back({"elements nested millions deep", path,
                     "exception: Cannot read workbook \"" + path +
                         "\": the XML of part \"xl/worksheets/sheet1.xml\" is broken (its "
                         "elements nest more than 32 deep)"});
  }
  {
    // bzip2 turns a few kilobytes into gigabytes of blanks; it is refused before it unpacks a
    // byte, so a few megabytes show it.
    const std::string rows =
        "<row><c><v>1</v></c><c><v>2</v></c></row>" + std::string(std::size_t{8} << 20, ' ');
    const std::string path = PathOf("bzip2.xlsx");
    WriteWorkbook(path, {rows}, {}, -1, ZIP_CM_BZIP2);
    cases.push_back({"a sheet of blanks in bzip2", path,
                     "exception: Cannot read workbook \"" + path +
                         "\": the part \"xl/worksheets/sheet1.xml\" is compressed with bzip2"});
  }
  {
    const std::string path = PathOf("disorder.xlsx");
    // Only the start of this refusal is fixed; its size figure is not compared.
    WriteWorkbook(path, {testing_support::EmptyCellsThenARowOutOfOrder()});
    cases.push_back({"empty cells, then a row out of order", path,
                     "exception: Cannot read workbook \"" + path + "\": it unpacks to more than"});
  }
  // The allowance on top of what is already mapped: 64 MiB.
  constexpr rlim_t BoundBytes = rlim_t{64} << 20;
  for (const Case& c : cases) {
    // Every input stays under 64 KiB, so any memory a read needs comes from what the file unpacks
    // to, not from its size.
    EXPECT_LE(fs::file_size(c.file), 64u * 1024) << c.what << ": the file is small";
    const auto outcome = testing_support::RunInChild(
        [&]() -> std::string {
          // Only the soft limit is capped. A failing setrlimit returns "no limit", which matches
          // no expected text.
          const rlimit limit{testing_support::MappedBytes() + BoundBytes, RLIM_INFINITY};
          if (setrlimit(RLIMIT_AS, &limit) != 0) return "no limit";
          return window::ReadPatternWorkbook(c.file).horizontal;
        },
        PathOf("stderr.txt"));
    // A refusal comes back as "exception: " and the message; rfind(..., 0) == 0 checks that the
    // message starts with the expected text.
    if (c.expected.starts_with("exception: ")) {
      EXPECT_EQ(outcome.result.rfind(c.expected, 0), 0u)
          << c.what << ": " << outcome.result.substr(0, 300);
      const std::string message = outcome.result.substr(std::string("exception: ").size());
      // An empty result means the message keeps the message rule for this file.
      EXPECT_EQ(testing_support::MessageRuleBreach(message, c.file), "")
          << c.what << ": " << message;
    } else {
      // EXPECT_TRUE keeps a failure from printing the whole 5000-line text; only 300 characters
      // are shown.
      EXPECT_TRUE(outcome.result == c.expected) << c.what << ": " << outcome.result.substr(0, 300);
    }
  }
}

// A sheet that LibreOffice made from a CSV file of 300,000 lines, every field kept as text: the
// shared-string table holds each field once, 600,720 texts, and loads whole.
TEST_F(PatternWorkbookTest, ASheetOfSixHundredThousandSharedTextsLoads) {
  // 300,360 rows of two texts make the 600,720 shared texts.
  constexpr int RowCount = 300'360;
  std::vector<std::string> shared;
  shared.reserve(2 * RowCount);
  std::string rows, horizontal;
  for (int r = 0; r < RowCount; ++r) {
    // Eighteen characters each, all different, every one a number.
    char angle[32], value[32];
    // r = 42 gives "000000000000000042", read as 42, and "0.0000000000000042", which NumberText
    // writes as 4.2e-15.
    std::snprintf(angle, sizeof angle, "%018d", r);
    std::snprintf(value, sizeof value, "0.%016d", r);
    shared.push_back(angle);
    shared.push_back(value);
    const std::string n = std::to_string(r + 1);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(2 * r) +
            "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(2 * r + 1) +
            "</v></c></row>";
    if (r > 0) horizontal += '\n';
    // The expected line uses NumberText of the same values the reader will find.
    horizontal += window::NumberText(r) + " " + window::NumberText(std::stod(value));
  }
  const std::string path = PathOf("texts.xlsx");
  WriteWorkbook(path, {rows}, shared);
  const window::PatternTexts texts = window::ReadPatternWorkbook(path);
  // The comparison is kept out of EXPECT_EQ so that a failure prints only 200 characters.
  EXPECT_TRUE(texts.horizontal == horizontal) << texts.horizontal.substr(0, 200);
  EXPECT_EQ(texts.vertical, "");
}

TEST_F(PatternWorkbookTest, ASheetWithoutPairsGivesEmptyTexts) {
  // A row of one cell gives no pair, and an empty sheetData gives no lines at all.
  EXPECT_EQ(Read(Row(1, {{"A1", "<v>1</v>"}})).horizontal, "");
  const auto texts = Read("");
  EXPECT_EQ(texts.horizontal, "");
  EXPECT_EQ(texts.vertical, "");
}

TEST_F(PatternWorkbookTest, ReadsNumbersAsTextsOfFifteenSignificantDigits) {
  // 0.12345678901234567 is cut to 15 digits and 1E-8 keeps its exponent form. 1e400 overflows to
  // infinity, and NumberText writes that as nothing, so the line is "45000.75" and a blank.
  const auto texts = Read(Row(1, {{"A1", "<v>0.12345678901234567</v>"}, {"B1", "<v>1E-8</v>"}}) +
                          Row(2, {{"A2", "<v>45000.75</v>"}, {"B2", "<v>1e400</v>"}}));
  EXPECT_EQ(texts.horizontal, "0.123456789012346 1e-8\n45000.75 ")
      << "an infinite value leaves one token";
}

// The lines spell numbers as NumberText does, also for values whose shortest text has more than
// 15 digits, lies near a midpoint between two 15-digit numbers, is subnormal or takes an exponent.
TEST_F(PatternWorkbookTest, LinesSpellEveryNumberAsNumberTextDoes) {
  // Fixed values at the edges of NumberText's forms and roundings, followed by random ones.
  std::vector<double> values = {1,
                                -180,
                                0.1,
                                2.0 / 3,
                                0.1343642441124012,
                                999999999999999.5,
                                9999999999999995.0,
                                1234567890123455.0,
                                123456789012345.6,
                                0.99999999999999994,
                                1e15,
                                1e14,
                                1e-7,
                                1.5e-7,
                                1e-8,
                                1e308,
                                1.7976931348623157e308,
                                2.2250738585072014e-308,
                                4.9406564584124654e-324,
                                7.2278722455440163e-310,
                                0.5,
                                100};
  // xorshift with a fixed seed draws the same sequence on every run.
  std::uint64_t state = 88172645463325252u;  // xorshift: the same values on every run
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 4000; ++i) {
    // next() >> 11 keeps 53 bits; dividing by 2^53 gives a fraction in [0, 1), and the decade runs
    // from -30 to 29.
    const double unit = static_cast<double>(next() >> 11) / 9007199254740992.0;
    const int decade = static_cast<int>(next() % 60) - 30;
    values.push_back(unit * std::pow(10.0, decade));
    // Sixteen digits ending in 5: midway between two 15-digit numbers, or as near as a double gets.
    const double midway = static_cast<double>((next() % 1'000'000'000'000'000u) * 10 + 5);
    values.push_back(midway * std::pow(10.0, decade - 15));
    // The neighbour toward zero, negated, tests the other side of the midpoint and negative
    // values.
    values.push_back(-std::nextafter(values.back(), 0.0));
    std::uint64_t bits = next();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    // Random bit patterns can be infinite or NaN; only finite ones are kept.
    if (std::isfinite(any)) values.push_back(any);
  }
  // An even count gives every row two values.
  if (values.size() % 2 != 0) values.push_back(1);

  std::string rows, expected;
  for (std::size_t i = 0; i < values.size(); i += 2) {
    char first[32], second[32];
    // %.17g writes a double's text that reads back as exactly the same double, so the reader sees
    // the value NumberText is given.
    std::snprintf(first, sizeof first, "%.17g", values[i]);
    std::snprintf(second, sizeof second, "%.17g", values[i + 1]);
    const int row = static_cast<int>(i / 2 + 1);
    rows += Row(row, {{"A" + std::to_string(row), "<v>" + std::string(first) + "</v>"},
                      {"B" + std::to_string(row), "<v>" + std::string(second) + "</v>"}});
    if (!expected.empty()) expected += '\n';
    expected += window::NumberText(values[i]) + " " + window::NumberText(values[i + 1]);
  }
  EXPECT_EQ(Read(rows).horizontal, expected);
}

TEST_F(PatternWorkbookTest, ReadingABrokenFileThrowsNamingIt) {
  const std::string path = PathOf("notes.xlsx");
  // A plain text file is no zip archive at all.
  std::ofstream(path) << "this is text\n";
  try {
    window::ReadPatternWorkbook(path);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    // The message must name the path and keep the message rule.
    EXPECT_EQ(testing_support::MessageRuleBreach(error.what(), path), "") << error.what();
  }
  // A path that does not exist throws as well.
  EXPECT_THROW(window::ReadPatternWorkbook(PathOf("absent.xlsx")), std::exception);
}

TEST_F(PatternWorkbookTest, SavedTablesLoadBack) {
  // Two generated tables of 360 rows, from -180 to 179, written as one sheet and read back.
  const model::PatternTable horizontal = testing_support::BellCurve(60),
                            vertical = testing_support::BellCurve(7.3);
  const std::string path = PathOf("round.xlsx");
  window::WritePatternWorkbook(path, horizontal, vertical);
  const window::PatternTexts texts = window::ReadPatternWorkbook(path);
  // libxlsxwriter stores 16 significant digits, so a value's 15-digit text can differ from that of
  // the table's double by one unit in its last digit (double rounding); everything else is equal.
  auto expectLines = [](const std::string& text, const model::PatternTable& table) {
    EXPECT_TRUE(text.starts_with("-180 "));
    EXPECT_NE(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    std::size_t i = 0;
    for (; std::getline(lines, line); ++i) {
      ASSERT_LT(i, table.size());
      const std::size_t blank = line.find(' ');
      ASSERT_NE(blank, std::string::npos) << line;
      EXPECT_EQ(line.substr(0, blank), window::NumberText(table[i][0]));
      EXPECT_EQ(line.find(' ', blank + 1), std::string::npos) << "one blank: " << line;
      double value = 0;
      const std::string valueText = line.substr(blank + 1);
      // from_chars reads regardless of the locale; if it fails, value stays 0.
      std::from_chars(valueText.data(), valueText.data() + valueText.size(), value);
      EXPECT_NEAR(value, table[i][1], 1e-14 * table[i][1]) << line;
    }
    EXPECT_EQ(i, table.size());
    EXPECT_EQ(line.substr(0, 4), "179 ");
  };
  expectLines(texts.horizontal, horizontal);
  expectLines(texts.vertical, vertical);

  // The sheet holds 360 rows numbered 1 to 360, each with four number cells in columns 1 to 4:
  // horizontal angle, horizontal value, vertical angle, vertical value.
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 360u);
  EXPECT_EQ(rows.front().number, 1u);
  EXPECT_EQ(rows.back().number, 360u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].cells.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(rows[i].cells[j].column, j + 1);
      EXPECT_EQ(rows[i].cells[j].kind, xlsx::CellKind::Number);
    }
    // Angles come back exactly; values only within 1e-15.
    EXPECT_EQ(rows[i].cells[0].number, horizontal[i][0]);
    EXPECT_NEAR(rows[i].cells[1].number, horizontal[i][1], 1e-15);
    EXPECT_NEAR(rows[i].cells[3].number, vertical[i][1], 1e-15);
  }
}

TEST_F(PatternWorkbookTest, SaveLeavesCellsOfShortRowsAndShorterTablesAbsent) {
  // {-180, 0.5, 99} writes its first two values only. {7} has no second value, so nothing of it is
  // written, not even its angle. {-178, 0.25} lands in sheet row 3, and vertical {1, 2} fills
  // columns 3 and 4 of row 1.
  const model::PatternTable horizontal = {{-180, 0.5, 99}, {7}, {-178, 0.25}};
  const model::PatternTable vertical = {{1, 2}};
  const std::string path = PathOf("short.xlsx");
  window::WritePatternWorkbook(path, horizontal, vertical);
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 2u) << "sheet row 2 holds no cell";
  EXPECT_EQ(rows[0].number, 1u);
  ASSERT_EQ(rows[0].cells.size(), 4u) << "values after the second are not written";
  EXPECT_EQ(rows[0].cells[0].number, -180);
  EXPECT_EQ(rows[0].cells[1].number, 0.5);
  EXPECT_EQ(rows[0].cells[2].number, 1);
  EXPECT_EQ(rows[0].cells[3].number, 2);
  EXPECT_EQ(rows[1].number, 3u);
  ASSERT_EQ(rows[1].cells.size(), 2u);
  EXPECT_EQ(rows[1].cells[0].column, 1u);
  EXPECT_EQ(rows[1].cells[1].number, 0.25);
}

TEST_F(PatternWorkbookTest, SavingEmptyTablesWritesASheetWithoutCells) {
  const std::string path = PathOf("empty.xlsx");
  // Empty tables give a sheet without rows, which reads back as empty texts.
  window::WritePatternWorkbook(path, {}, {});
  EXPECT_TRUE(xlsx::ReadActiveSheet(path).empty());
  const auto texts = window::ReadPatternWorkbook(path);
  EXPECT_EQ(texts.horizontal, "");
  EXPECT_EQ(texts.vertical, "");
}

TEST_F(PatternWorkbookTest, SavingReplacesAnExistingFile) {
  const std::string path = PathOf("again.xlsx");
  window::WritePatternWorkbook(path, testing_support::BellCurve(10),
                               testing_support::BellCurve(20));
  // The second save replaces the first file, so only "1 0.5" remains.
  window::WritePatternWorkbook(path, {{1, 0.5}}, {});
  EXPECT_EQ(window::ReadPatternWorkbook(path).horizontal, "1 0.5");
}

// One row fewer fits: LargeWorkbook.ATableAsLongAsASheetIsSaved.
TEST_F(PatternWorkbookTest, ATableLongerThanASheetIsRefusedAndNothingWritten) {
  const std::string path = PathOf("long.xlsx");
  // 1,048,577 rows: one more than a sheet's 1,048,576.
  model::PatternTable longer(std::size_t{1'048'577}, std::vector<double>{0, 1});
  try {
    window::WritePatternWorkbook(path, {{1, 0.5}}, longer);
    FAIL() << "no exception";
  } catch (const xlsx::Error& error) {
    EXPECT_STREQ(error.what(), ("Cannot write workbook \"" + path +
                                "\": 1048577 rows do not fit into a sheet of 1048576 rows")
                                   .c_str());
  }
  // The refusal comes before any file is created.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PatternWorkbookTest, SavingIntoAMissingFolderThrowsNamingThePath) {
  // The folder "missing" is never created, so the save must fail.
  const std::string path = PathOf("missing/antenna_patterns.xlsx");
  try {
    window::WritePatternWorkbook(path, testing_support::BellCurve(10),
                                 testing_support::BellCurve(20));
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(path));
}

// The first Python 3 that has openpyxl, or "".
std::string PythonWithOpenpyxl() {
  // Tries python3 from PATH first, then /usr/bin/python3; a zero exit status means openpyxl
  // imported.
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    const std::string command = std::string(python) + " -c \"import openpyxl\" >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return python;
  }
  return "";
}

TEST_F(PatternWorkbookTest, OpenpyxlOpensASavedWorkbook) {
  const std::string python = PythonWithOpenpyxl();
  if (python.empty()) GTEST_SKIP() << "openpyxl is not installed";
  const std::string path = PathOf("antenna_patterns.xlsx");
  const model::PatternTable horizontal = testing_support::BellCurve(60),
                            vertical = testing_support::BellCurve(7.3);
  window::WritePatternWorkbook(path, horizontal, vertical);
  const std::string script = PathOf("dump.py");
  // The script prints sheet count, first sheet name, last row and last column, then each row's
  // values as float reprs, which read back as the same doubles.
  std::ofstream(script)
      << "import sys, openpyxl\n"
         "book = openpyxl.load_workbook(sys.argv[1])\n"
         "sheet = book.active\n"
         "print(len(book.sheetnames), book.sheetnames[0], sheet.max_row, sheet.max_column)\n"
         "for row in sheet.iter_rows(values_only=True):\n"
         "    print(' '.join(repr(float(v)) for v in row))\n";
  const std::string output = PathOf("dump.txt");
  // A zero exit status means the script ran to its end; its output and errors both go to dump.txt.
  ASSERT_EQ(std::system((python + " " + script + " " + path + " > " + output + " 2>&1").c_str()),
            0);
  std::ifstream in(output);
  std::string header;
  std::getline(in, header);
  // One sheet, named Sheet1, of 360 rows and 4 columns.
  EXPECT_EQ(header, "1 Sheet1 360 4");
  for (std::size_t i = 0; i < 360; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream values(line);
    double a, b, c, d;
    ASSERT_TRUE(values >> a >> b >> c >> d) << line;
    // Angles must match exactly; values within 1e-15, the same tolerance as the reader's own round
    // trip.
    EXPECT_EQ(a, horizontal[i][0]);
    EXPECT_NEAR(b, horizontal[i][1], 1e-15);
    EXPECT_EQ(c, vertical[i][0]);
    EXPECT_NEAR(d, vertical[i][1], 1e-15);
  }
}

}  // namespace
