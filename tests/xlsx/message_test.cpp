// Workbook messages: every one on one clean line, whatever the file holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/message_rule.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/workbook_parts.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"

namespace {

using testing_support::MessageRuleBreach;
using testing_support::Part;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

const std::string Emoji = "\xf0\x9f\x98\x80";  // four bytes of UTF-8

// The message of an error about a file at "p", from its reason on.
std::string Shown(const xlsx::Reason& reason) {
  const std::string message = xlsx::Error(xlsx::Error::Action::Read, "p", reason).what();
  const std::string head = "Cannot read workbook \"p\": ";
  EXPECT_EQ(message.substr(0, head.size()), head);
  return message.substr(head.size());
}

TEST(MessageWords, QuotationsShowAHundredCharactersOfTwoHundredBytesAtMostOnOneLine) {
  struct Case {
    std::string what, text, shown;
  };
  const std::string a98(98, 'a'), a99(99, 'a'), a100(100, 'a');
  const std::string replacement = "\uFFFD";
  const std::vector<Case> cases = {
      {"a hundred characters, whole", a100, a100},
      {"one more, cut and the cut marked", a100 + "b", a100 + "\u2026"},
      {"a character of several bytes, kept whole", a99 + "\u00e9\u00e9", a99 + "\u00e9\u2026"},
      {"four-byte characters, cut at 200 bytes", Repeat(Emoji, 100), Repeat(Emoji, 50) + "\u2026"},
      {"200 bytes, whole", Repeat(Emoji, 50), Repeat(Emoji, 50)},
      {"line ends and tabs", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"other controls, in hex", std::string("\x1b[31m\x7f\0", 7), "\\x1b[31m\\x7f\\x00"},
      {"C1 controls and the line and paragraph separators", "\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9",
       "\\u0085|\\u2028|\\u2029"},
      {"a byte that begins no character",
       "a\xff"
       "b",
       "a" + replacement + "b"},
      {"a character cut short", "ab\xc3", "ab" + replacement},
      {"an overlong form", "\xc0\xaf", Repeat(replacement, 2)},
      {"a surrogate", "\xed\xa0\x80", Repeat(replacement, 3)},
      {"past U+10FFFF", "\xf4\x90\x80\x80", Repeat(replacement, 4)},
      {"an escape counts the characters it shows and is never split", a98 + "\x1b", a98 + "\u2026"},
      {"escapes, cut at a hundred characters", Repeat("\x1b", 100), Repeat("\\x1b", 25) + "\u2026"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(xlsx::Quoted(c.text)), '"' + c.shown + '"') << c.what;
    EXPECT_EQ(Shown(xlsx::Excerpt(c.text)), c.shown) << c.what;
  }
}

// Paths are the user's: whole however long, and on one line.
TEST(MessageWords, PathsShowWholeWithTheSameEscapes) {
  const std::string folder = "/tmp/" + std::string(1000, 'd');
  const xlsx::Error error(xlsx::Error::Action::Write, folder + "/a\nb\xff\x1b.xlsx",
                          "it is a folder");
  EXPECT_STREQ(
      error.what(),
      ("Cannot write workbook \"" + folder + "/a\\nb\uFFFD\\x1b.xlsx\": it is a folder").c_str());
  EXPECT_EQ(Shown("full (in the temporary folder " + xlsx::QuotedPath(folder + "\r") + ")"),
            "full (in the temporary folder \"" + folder + "\\r\")");
}

// Quotations that together would pass the budget share what the words leave: a short one keeps
// what it needs, the long ones take equal parts of the rest.
TEST(MessageWords, QuotationsShareWhatTheWordsLeaveOfTheBudget) {
  // 16 bytes of words and quotation marks; 375 bytes for the reason after the path.
  const xlsx::Reason three = "a " + xlsx::Quoted("short") + " b " +
                             xlsx::Quoted(Repeat(Emoji, 100)) + " c " +
                             xlsx::Quoted(Repeat(Emoji, 100)) + " d";
  EXPECT_EQ(Shown(three), "a \"short\" b \"" + Repeat(Emoji, 43) + "\u2026\" c \"" +
                              Repeat(Emoji, 43) + "\u2026\" d");
  // Within the budget nothing is cut more than a quotation alone is.
  const xlsx::Reason fits = xlsx::Quoted(std::string(150, 'x')) + xlsx::Quoted(Repeat(Emoji, 50));
  EXPECT_EQ(Shown(fits), '"' + std::string(100, 'x') + "\u2026\"\"" + Repeat(Emoji, 50) + '"');
  // Words that leave no room leave a quotation its cut mark.
  const xlsx::Reason crowded = std::string(380, 'w') + xlsx::Quoted("q");
  EXPECT_EQ(Shown(crowded), std::string(380, 'w') + "\"\u2026\"");
}

// xorshift: the same mutations on every run.
class Mutator {
 public:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }

  // One change of the kinds that reach the reader's messages: a byte set, a byte that breaks a
  // line or UTF-8, a text inserted that is long or holds such bytes, a range removed or doubled;
  // in XML, besides, a text that XML allows put at the start of a value or an element's text,
  // where the reader rather than the parser meets it.
  void Mutate(std::string& bytes, bool xml) {
    static const std::string hostile = std::string("\n\r\x1b\t\x7f\xff\xc3\xe2\"<>&") + '\0';
    static const std::string xs(300, 'x'), escapes = Repeat("\x1b", 150),
                                           emoji = Repeat(Emoji, 120),
                                           separators = Repeat("\xe2\x80\xa8", 70);
    // Line ends, an escape sequence, UTF-8 cut short; long texts; markup.
    static const std::vector<std::string> insertions = {
        "\n",    "\r\n", "\x1b[31m", "\xf0\x9f\x98", "\xc3",        xs,
        escapes, "\"",   "<x>",      "</c>",         "<!DOCTYPE x>"};
    // Line ends and a tab as XML spells them, a C1 control, a line separator; long texts; the
    // starts of a number, a reference and a name.
    static const std::vector<std::string> xmlTexts = {
        "&#10;",    "&#13;&#10;", "&#9;", "\xc2\x85", "\xe2\x80\xa8", xs, emoji,
        separators, "0",          "A",    "-"};
    const std::size_t at = Below(bytes.size() + 1);
    switch (Below(xml ? 10 : 2)) {
      case 0:
      case 1:
        if (at < bytes.size())
          bytes[at] = Below(2) == 0 ? static_cast<char>(Next()) : hostile[Below(hostile.size())];
        break;
      case 2:
        bytes.insert(at, insertions[Below(insertions.size())]);
        break;
      case 3:
        bytes.erase(at, Below(16) + 1);
        break;
      case 4:
        bytes.insert(at, bytes.substr(at, Below(64) + 1));
        break;
      default:
        // After an attribute's opening quote, or after the end of a tag.
        if (const std::size_t open = std::min(bytes.find("=\"", at), bytes.find('>', at));
            open != std::string::npos) {
          bytes.insert(open + (bytes[open] == '>' ? 1 : 2), xmlTexts[Below(xmlTexts.size())]);
        }
        break;
    }
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

class MessageTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  // What reading the file throws, "" when it reads; anything but an xlsx::Error fails the test.
  static std::string ReadFailure(const std::string& path) {
    try {
      xlsx::ReadActiveSheet(path);
    } catch (const xlsx::Error& error) {
      return error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not an xlsx::Error: " << error.what();
    }
    return "";
  }

  testing_support::TemporaryFolder folder_{"xlsx-message-test"};
};

// What the file holds where a message quotes it (a value, a name, the parser's words about its
// bytes, a zip member's name) reaches the message on one clean line; the user's path as well.
TEST_F(MessageTest, HostileWorkbooksGiveMessagesThatKeepTheRule) {
  using testing_support::Relationship;
  using testing_support::Relationships;
  using testing_support::RelNs;
  using testing_support::SheetXml;
  using testing_support::WithPart;
  using testing_support::Workbook;
  const std::vector<Part> good = Workbook({"<row><c><v>1</v></c></row>"});
  auto withRels = [&](const std::string& items) {
    return WithPart(good, "xl/_rels/workbook.xml.rels", Relationships(items));
  };
  // The workbook's sheet with an attribute changed, and the workbook's relationships.
  auto withSheetAttribute = [&](const std::string& from, const std::string& to,
                                const std::string& items) {
    std::vector<Part> parts = withRels(items);
    for (Part& part : parts) {
      if (part.name == "xl/workbook.xml")
        part.content.replace(part.content.find(from), from.size(), to);
    }
    return parts;
  };
  auto withSheetName = [&](const std::string& name) {
    return withSheetAttribute("name=\"Sheet1\"", "name=\"" + name + "\"", "");
  };
  auto withSheet = [&](const std::string& rows) {
    return WithPart(good, "xl/worksheets/sheet1.xml", SheetXml(rows));
  };
  // A sheet part named by a hundred four-byte characters, whose one cell has a reference of as
  // many.
  std::vector<Part> longNames =
      withRels(Relationship("rId1", "worksheet", "../xl/" + Repeat(Emoji, 100) + ".xml"));
  longNames.push_back({"xl/" + Repeat(Emoji, 100) + ".xml",
                       SheetXml("<row><c r=\"" + Repeat(Emoji, 100) + "\"/></row>")});
  // Two members of one name that holds an escape sequence and a carriage return.
  std::vector<Part> twins = good;
  twins.push_back({"xl/\x1b[1m\r1.xml", "x"});
  twins.push_back({"xl/\x1b[1m\r2.xml", "x"});

  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string expected;  // the message from the reason on, or a part of it
    std::string patchFrom = "", patchTo = "";
  };
  const std::string a63(63, 'a');
  const std::vector<Case> cases = {
      {"two quotations of a hundred four-byte characters share the budget",
       withSheetAttribute("r:id=\"rId1\"", "r:id=\"" + Repeat(Emoji, 100) + "\"",
                          "<Relationship Id=\"" + Repeat(Emoji, 100) + "\" Type=\"" + RelNs +
                              "/worksheet\" Target=\"" + Repeat(Emoji, 100) + ":x\"/>"),
       "relationship \"" + Repeat(Emoji, 40) + "\u2026\" points outside the file (\"" +
           Repeat(Emoji, 40) + "\u2026\")"},
      {"a cell reference and a part name of a hundred four-byte characters", longNames,
       "cell reference \"" + Repeat(Emoji, 42) + "\u2026\" in \"xl/" + Repeat(Emoji, 41) +
           "\u2026\" is invalid"},
      {"the parser's words with a line break", withSheet("<row><c><v>\xff</v></c></row>"),
       "is broken (Input is not proper UTF-8, indicate encoding !\\nBytes: 0xFF 0x3C 0x2F 0x76 "
       "at line 2, column "},
      {"a relationship target with a line break",
       withRels(Relationship("rId1", "worksheet", "worksheets/a&#10;b.xml")),
       "the sheet part \"xl/worksheets/a\\nb.xml\" is missing"},
      {"a sheet name with a line break", withSheetName("a&#10;b"),
       "the workbook names no part for its sheet \"a\\nb\""},
      {"a sheet name with a carriage return, a C1 control and a line separator",
       withSheetName("a&#13;\xc2\x85\xe2\x80\xa8"),
       "the workbook names no part for its sheet \"a\\r\\u0085\\u2028\""},
      {"a cell value with line ends and a tab",
       withSheet("<row><c><v>1&#13;&#10;&#9;" + Repeat(Emoji, 100) + "</v></c></row>"),
       "cell A1 of the sheet holds \"1\\r\\n\\t" + Repeat(Emoji, 48) +
           "\u2026\", which is not a number"},
      {"a zip member's name with an escape sequence and a carriage return", twins,
       "the file is damaged: it holds the part \"xl/\\x1b[1m\\r1.xml\" twice", "\r2.xml",
       "\r1.xml"},
      {"a cell type whose 64th byte is within a character",
       withSheet("<row><c t=\"" + a63 + "\u00e9\"><v>1</v></c></row>"),
       "cell A1 of the sheet has the unknown type \"" + a63 + "\u00e9\""},
      {"a cell type of more than a hundred characters",
       withSheet("<row><c t=\"" + a63 + Repeat("\u00e9", 40) + "\"><v>1</v></c></row>"),
       "cell A1 of the sheet has the unknown type \"" + a63 + Repeat("\u00e9", 37) + "\u2026\""},
  };
  const std::string path = PathOf("hostile.xlsx");
  for (const Case& c : cases) {
    testing_support::WriteZip(path, c.parts);
    if (!c.patchFrom.empty()) testing_support::PatchFile(path, c.patchFrom, c.patchTo);
    const std::string message = ReadFailure(path);
    EXPECT_EQ(MessageRuleBreach(message, path), "") << c.what << ": " << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
  }
}

// A path may hold any byte but "/" and NUL: it is shown whole, its controls escaped, for a read
// and for a write alike.
TEST_F(MessageTest, PathsThatHoldControlsAndNoUtf8StayOnOneLine) {
  const std::string folder = PathOf(std::string(200, 'd'));
  const std::string name = "a\nb\xff\x1b.xlsx";
  const std::string shownName = "a\\nb\uFFFD\\x1b.xlsx";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  WriteBytes(folder + "/" + name, "angle,value\n");
  const std::string read = ReadFailure(folder + "/" + name);
  EXPECT_EQ(read, "Cannot read workbook \"" + folder + "/" + shownName +
                      "\": the file is not an .xlsx workbook (Not a zip archive)");
  EXPECT_EQ(MessageRuleBreach(read, folder + "/" + shownName), "") << read;

  const std::string missing = folder + "/no\r" + std::string(250, 'x') + "/" + name;
  std::string written;
  try {
    xlsx::WriteNumberWorkbook(missing, {{{1, 1}, 1}});
  } catch (const xlsx::Error& error) {
    written = error.what();
  }
  const std::string shownMissing = folder + "/no\\r" + std::string(250, 'x') + "/" + shownName;
  EXPECT_EQ(written, "Cannot write workbook \"" + shownMissing + "\": No such file or directory");
  EXPECT_EQ(MessageRuleBreach(written, shownMissing), "") << written;
}

// Hundreds of small changes to a saved workbook, to its zip bytes and to its XML zipped again:
// no read crashes, and every refusal keeps the rule.
TEST_F(MessageTest, MutatedWorkbooksGiveOnlyMessagesThatKeepTheRule) {
  const std::string saved = PathOf("saved.xlsx");
  xlsx::WriteNumberWorkbook(saved, {{{1, 1}, -180}, {{1, 2}, 0.5}, {{2, 1}, 90}, {{2, 3}, 1e-9}});
  const std::string savedBytes = FileBytes(saved);
  // The XML of the saved workbook, and of one with shared and inline texts besides.
  const std::vector<std::vector<Part>> bases = {
      testing_support::ReadZip(saved),
      testing_support::Workbook(
          {R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>2</t></is>)"
           R"(</c><c r="C1" t="b"><v>1</v></c></row><row r="2"><c r="A2"><v>3</v></c></row>)"},
          0, {"1.5", "x"})};
  ASSERT_GE(bases[0].size(), 5u);
  const std::vector<std::string> readParts = {"_rels/.rels", "xl/workbook.xml",
                                              "xl/_rels/workbook.xml.rels",
                                              "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"};

  Mutator mutator;
  const std::string path = PathOf("mutant.xlsx");
  int refused = 0, read = 0;
  std::vector<std::string> breaches;
  auto check = [&](const std::string& what) {
    const std::string message = ReadFailure(path);
    (message.empty() ? read : refused) += 1;
    const std::string breach = message.empty() ? "" : MessageRuleBreach(message, path);
    if (!breach.empty()) breaches.push_back(what + ": " + breach + ": " + message);
  };
  for (int i = 0; i < 300; ++i) {
    std::string bytes = savedBytes;
    for (std::size_t n = mutator.Below(3) + 1; n > 0; --n) mutator.Mutate(bytes, false);
    WriteBytes(path, bytes);
    check("zip mutant " + std::to_string(i));
  }
  for (int i = 0; i < 400; ++i) {
    std::vector<Part> parts = bases[i % bases.size()];
    std::vector<Part*> targets;
    for (Part& part : parts) {
      if (std::find(readParts.begin(), readParts.end(), part.name) != readParts.end())
        targets.push_back(&part);
    }
    Part& target = *targets[mutator.Below(targets.size())];
    for (std::size_t n = mutator.Below(3) + 1; n > 0; --n) {
      // Now and then the part's name instead of its content; a name holds no zero byte.
      std::string& changed = mutator.Below(8) == 0 ? target.name : target.content;
      mutator.Mutate(changed, true);
      std::erase(target.name, '\0');
      if (target.name.empty()) target.name.push_back('x');
    }
    testing_support::WriteZip(path, parts);
    check("XML mutant " + std::to_string(i));
  }
  for (const std::string& breach : breaches) ADD_FAILURE() << breach;
  EXPECT_GT(refused, 300) << "mutations that reach the messages";
  EXPECT_GT(read, 10) << "mutations that change nothing that the reader reads";
}

}  // namespace
