/*
 * Checks how pattern text becomes a table. PatternCharFilter decides which typed characters a
 * pattern field takes, and ReadNumber reads the leading decimal number of a token.
 * ParsePatternLines splits text into rows of two numbers, and ResampleTo360 turns those rows into
 * one row per whole degree, interpolating straight between neighbouring points around the turn.
 * Parsed runs the last two in that order, and At reads the value column of a resampled table.
 */
#include "window/pattern_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace window {
namespace {

using model::PatternTable;

// Parsing alone keeps the given angles; only after ResampleTo360 does row d hold degree d, which
// At relies on.
PatternTable Parsed(std::string_view text) {
  PatternTable table = ParsePatternLines(text);
  ResampleTo360(table);
  return table;
}

// Row index equals degree only in a resampled table; at() throws on a short table rather than
// reading past its end.
double At(const PatternTable& table, int degree) { return table.at(degree).at(1); }

TEST(PatternCharFilter, AllowsOnlyWhatAPatternLineNeeds) {
  // An accepted character comes back unchanged: digits, tab, newline, blank, comma, minus, dot and
  // semicolon.
  for (char c : std::string("0123456789\t\n ,-.;")) EXPECT_EQ(PatternCharFilter(c), c) << c;
  // A refused character gives 0, so 'e' and '+' cannot be typed even though ReadNumber reads
  // exponents and plus signs in loaded text.
  for (char c : std::string("aZe+*/_:\r")) EXPECT_EQ(PatternCharFilter(c), 0) << c;
  // A byte outside ASCII is refused as well.
  EXPECT_EQ(PatternCharFilter(0xB0), 0);
}

TEST(ReadNumber, ReadsTheLeadingDecimalNumberOrZero) {
  struct Case {
    const char* text;
    double value;
  };
  // Reading stops at the first character that cannot continue the number: "3-4" gives 3, and "1e"
  // gives 1 because an exponent without digits is not taken. A comma is no decimal mark ("0,5"
  // gives 0), inf, nan and hex give 0, leading blanks and vertical tabs are skipped, and "1e-400"
  // underflows to 0.
  const Case cases[] = {
      {"10", 10}, {"-2.5", -2.5}, {"+3", 3},   {".5", 0.5}, {"5.", 5},     {"1e2", 100},
      {"1e", 1},  {"0,5", 0},     {"3-4", 3},  {"-", 0},    {"", 0},       {"abc", 0},
      {"inf", 0}, {"nan", 0},     {"0x10", 0}, {" \v7", 7}, {"1e-400", 0}, {"2.5E-3x", 0.0025},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ReadNumber(c.text), c.value) << c.text;
  // Overflow keeps its sign: infinity, or a negative value for "-1e999".
  EXPECT_TRUE(std::isinf(ReadNumber("1e999")));
  EXPECT_LT(ReadNumber("-1e999"), 0);
}

TEST(ParsePatternLines, SplitsAtBlanksTabsAndSemicolons) {
  // Blanks, tabs and semicolons split tokens in any number and mix, tokens after the second are
  // dropped, and a trailing carriage return is ignored.
  const char* lines[] = {"10 0.5",     "10;0.5",   "10\t0.5",      " ;10 ;\t; 0.5 ; ",
                         "10 0.5 7 8", "10 0.5\r", "\t 10  0.5 \t"};
  for (const char* line : lines) {
    const PatternTable rows = ParsePatternLines(line);
    ASSERT_EQ(rows.size(), 1u) << line;
    EXPECT_EQ(rows[0], (std::vector<double>{10, 0.5})) << line;
  }
}

TEST(ParsePatternLines, SkipsLinesWithoutTwoTokensAndReadsOddTokens) {
  EXPECT_TRUE(ParsePatternLines("").empty());
  // "5" has one token, "10,0.5" is one token because a comma does not split, and ";;;" has none:
  // each of these lines is skipped.
  EXPECT_TRUE(ParsePatternLines("\n\n  \n5\n10,0.5\n;;;\n").empty());
  // A token counts even when only its start is a number: "0,5" reads as 0.
  EXPECT_EQ(ParsePatternLines("0,5 1"), (PatternTable{{0, 1}}));
  EXPECT_EQ(ParsePatternLines("- 0.5"), (PatternTable{{0, 0.5}}));
  // Blank CRLF lines are skipped like blank LF lines.
  EXPECT_EQ(ParsePatternLines("1 2\r\n\r\n3 4\n"), (PatternTable{{1, 2}, {3, 4}}));
  // A line without a direction is no measurement.
  EXPECT_EQ(ParsePatternLines("1e999 1\n5 1"), (PatternTable{{5, 1}}));
}

TEST(ResampleTo360, EmptyOrUnusableTablesAreLeftAlone) {
  PatternTable empty;
  ResampleTo360(empty);
  EXPECT_TRUE(empty.empty());

  // Rows with fewer than two values leave the table as it was instead of being resampled.
  PatternTable short_rows{{1}, {}};
  ResampleTo360(short_rows);
  EXPECT_EQ(short_rows, (PatternTable{{1}, {}}));
}

TEST(ResampleTo360, GivesOneRowPerWholeDegree) {
  const PatternTable table = Parsed("0 0.5");
  ASSERT_EQ(table.size(), 360u);
  for (int d = 0; d < 360; ++d) {
    ASSERT_EQ(table[d].size(), 2u);
    EXPECT_EQ(table[d][0], d);
    EXPECT_EQ(table[d][1], 0.5);
  }
}

// At 10 the line runs from 0 (value 1) to 10.5 (value 0.2): 1 + 10 * (0.2 - 1) / 10.5. At 345 it
// is halfway from 330 (0.6) to 360, which is 0 (1): 0.8.
TEST(ResampleTo360, NormalisesAnglesIntoOneTurn) {
  // 370.5 -> 10.5, -30 -> 330, 720 -> 0; the value at 0 comes from the later line.
  const PatternTable table = Parsed("370.5 0.2\n-30 0.6\n360 0.9\n720 1\n");
  EXPECT_DOUBLE_EQ(At(table, 0), 1);
  EXPECT_DOUBLE_EQ(At(table, 10), 1 + 10 * (0.2 - 1) / 10.5);
  EXPECT_DOUBLE_EQ(At(table, 330), 0.6);
  EXPECT_DOUBLE_EQ(At(table, 345), 0.8);
}

TEST(ResampleTo360, OfPointsAtOneAngleTheLaterLineWins) {
  // -90 and 270 are one angle; only the order of the lines decides which value survives.
  EXPECT_DOUBLE_EQ(At(Parsed("-90 0.3\n270 0.7\n0 1"), 270), 0.7);
  EXPECT_DOUBLE_EQ(At(Parsed("270 0.7\n-90 0.3\n0 1"), 270), 0.3);
  // Within 1e-9 degrees two points are one: the later in sorted order, with its value.
  const PatternTable table = Parsed("10.0000000005 0.8\n10 0.2\n190 0.2");
  // Sorted, 10 comes before 10.0000000005, so the point keeps 0.8; degree 100 lies halfway from it
  // to 190 (0.2), giving 0.5.
  EXPECT_NEAR(At(table, 100), 0.5, 1e-9);
}

TEST(ResampleTo360, WrapsFromTheLastPointBelowTheFirstAngle) {
  // Points at 20 (0.2) and 340 (0.6): 0 to 19 lie between 340 - 360 and 20.
  const PatternTable table = Parsed("20 0.2\n340 0.6");
  // 0 lies halfway from -20 (0.6) to 20 (0.2): 0.4. Degree 180 is 160 of the 320 degrees from 20
  // to 340: 0.2 + 0.5 * 0.4 = 0.4. Degree 350 is a quarter of the way from 340 to 380: 0.6 - 0.1 =
  // 0.5.
  EXPECT_DOUBLE_EQ(At(table, 0), 0.4);
  EXPECT_DOUBLE_EQ(At(table, 10), 0.3);
  EXPECT_DOUBLE_EQ(At(table, 180), 0.4);
  EXPECT_DOUBLE_EQ(At(table, 350), 0.5);
  // Straight interpolation never leaves the range of the given values.
  for (const auto& row : table) {
    EXPECT_GE(row[1], 0.2);
    EXPECT_LE(row[1], 0.6);
  }
}

// These numbers hold only while the example texts stay as they are.
TEST(ResampleTo360, ExamplesGiveTheirDocumentedValues) {
  const PatternTable h = Parsed(HorizontalExample);
  EXPECT_DOUBLE_EQ(At(h, 45), 0.5875);
  EXPECT_DOUBLE_EQ(At(h, 310), 0.525);
  for (int d = 90; d <= 270; ++d) EXPECT_DOUBLE_EQ(At(h, d), 0.05) << d;
  EXPECT_DOUBLE_EQ(At(h, 355), 0.975);
  EXPECT_DOUBLE_EQ(At(h, 359), 0.995);

  const PatternTable v = Parsed(VerticalExample);
  EXPECT_DOUBLE_EQ(At(v, 0), 1);
  EXPECT_DOUBLE_EQ(At(v, 15), 0.4);
  EXPECT_DOUBLE_EQ(At(v, 100), 0.1);
  EXPECT_DOUBLE_EQ(At(v, 180), 0);
  EXPECT_DOUBLE_EQ(At(v, 345), 0.4);
  EXPECT_DOUBLE_EQ(At(v, 357), 0.94);
}

}  // namespace
}  // namespace window
