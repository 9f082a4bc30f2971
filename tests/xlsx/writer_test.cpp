// The xlsx writer: a new workbook of one sheet with numeric cells, and its failures.

#include "xlsx/writer.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "xlsx/reader.h"

namespace {

namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  std::string WriteFailure(const std::string& path, const std::vector<xlsx::NumberCell>& cells) {
    try {
      xlsx::WriteNumberWorkbook(path, cells);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  testing_support::TemporaryFolder folder_{"xlsx-writer-test"};
};

// The text of one member of a zip file, "" when it has none.
std::string ZipMember(const std::string& path, const std::string& name) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  std::string text;
  if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
    char buffer[4096];
    zip_int64_t count;
    while ((count = zip_fread(file, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(count));
    zip_fclose(file);
  }
  zip_discard(archive);
  return text;
}

TEST_F(WriterTest, WritesNumericCellsAtTheirReferences) {
  const std::string path = PathOf("cells.xlsx");
  const std::vector<xlsx::NumberCell> cells = {
      {{1, 1}, -180}, {{1, 2}, 0.95}, {{2, 4}, 1e-10}, {{3, 27}, 2.5e20}, {{3, 1}, -0.125},
  };
  xlsx::WriteNumberWorkbook(path, cells);
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].number, 1u);
  ASSERT_EQ(rows[0].cells.size(), 2u);
  EXPECT_EQ(rows[0].cells[0].number, -180);
  EXPECT_EQ(rows[0].cells[1].number, 0.95);
  ASSERT_EQ(rows[1].cells.size(), 1u);
  EXPECT_EQ(rows[1].cells[0].column, 4u);
  EXPECT_EQ(rows[1].cells[0].number, 1e-10);
  ASSERT_EQ(rows[2].cells.size(), 2u);
  EXPECT_EQ(rows[2].cells[0].column, 1u);
  EXPECT_EQ(rows[2].cells[0].number, -0.125);
  EXPECT_EQ(rows[2].cells[1].column, 27u);
  EXPECT_EQ(rows[2].cells[1].number, 2.5e20);
  for (const auto& row : rows) {
    for (const auto& cell : row.cells) EXPECT_EQ(cell.kind, xlsx::CellKind::Number);
  }
}

TEST_F(WriterTest, WritesOneSheetNamedSheet1) {
  const std::string path = PathOf("one.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 1}});
  const std::string workbook = ZipMember(path, "xl/workbook.xml");
  ASSERT_FALSE(workbook.empty());
  EXPECT_NE(workbook.find("name=\"Sheet1\""), std::string::npos);
  EXPECT_EQ(workbook.find("<sheet "), workbook.rfind("<sheet ")) << "exactly one sheet";
}

TEST_F(WriterTest, WritesAnEmptySheetForNoCells) {
  const std::string path = PathOf("empty.xlsx");
  xlsx::WriteNumberWorkbook(path, {});
  EXPECT_TRUE(xlsx::ReadActiveSheet(path).empty());
}

TEST_F(WriterTest, ReplacesAnExistingFile) {
  const std::string path = PathOf("again.xlsx");
  std::ofstream(path) << std::string(100'000, 'x');
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 42}});
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 42);
}

TEST_F(WriterTest, AFailedWriteKeepsTheEarlierWorkbook) {
  const std::string path = PathOf("kept.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 42}});
  std::vector<xlsx::NumberCell> many;
  for (std::uint32_t row = 1; row <= 20000; ++row) many.push_back({{row, 1}, row * 0.1});

  std::string message;
  {
    // Files that this process writes may not grow to the new workbook's size.
    testing_support::ScopedLimit capped(RLIMIT_FSIZE, 20000);
    message = WriteFailure(path, many);
  }

  EXPECT_NE(message.find("Cannot write workbook \"" + path + "\""), std::string::npos) << message;
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 42);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(WriterTest, ThrowsNamingThePathWhenTheFileCannotBeWritten) {
  const std::string noFolder = PathOf("no/such/folder/book.xlsx");
  const std::string isFolder = folder_.path().string();
  const std::string readOnlyFileSystem = "/proc/qiv-xlsx-writer-test.xlsx";
  for (const std::string& path : {noFolder, isFolder, readOnlyFileSystem}) {
    const std::string message = WriteFailure(path, {{{1, 1}, 1}});
    EXPECT_NE(message.find("Cannot write workbook \"" + path + "\""), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(noFolder));
  EXPECT_FALSE(fs::exists(readOnlyFileSystem));
}

TEST_F(WriterTest, ThrowsForAFolderWithoutWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  const fs::path locked = folder_.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string path = (locked / "book.xlsx").string();
  const std::string message = WriteFailure(path, {{{1, 1}, 1}});
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WriterTest, RefusesValuesAndPositionsAWorkbookCannotHold) {
  const std::string path = PathOf("bad.xlsx");
  struct Case {
    xlsx::NumberCell cell;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c :
       {Case{{{2, 2}, nan}, "cell B2"}, Case{{{1, 3}, -inf}, "cell C1"},
        Case{{{0, 1}, 1}, "outside the sheet"}, Case{{{1, 16385}, 1}, "outside the sheet"},
        Case{{{1048577, 1}, 1}, "outside the sheet"}}) {
    const std::string message = WriteFailure(path, {{{1, 1}, 1}, c.cell});
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(path));
  }
}

// Sets LC_NUMERIC to a locale whose decimal mark is a comma: an installed one, else one that
// localedef compiles into the folder (glibc finds it through LOCPATH).
bool SetCommaLocale(const fs::path& folder) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  for (const char* name : names) {
    if (setlocale(LC_NUMERIC, name) != nullptr) return true;
  }
  const std::string compiled = (folder / "de_DE.UTF-8").string();
  const std::string command = "localedef -i de_DE -f UTF-8 " + compiled + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 && !fs::exists(compiled)) return false;
  const char* previous = getenv("LOCPATH");
  const std::string saved = previous ? previous : "";
  setenv("LOCPATH", folder.c_str(), 1);
  const bool set = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (previous)
    setenv("LOCPATH", saved.c_str(), 1);
  else
    unsetenv("LOCPATH");
  return set;
}

TEST_F(WriterTest, WritesAPointAsDecimalMarkWhateverTheLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!SetCommaLocale(folder_.path())) GTEST_SKIP() << "no locale with a decimal comma can be had";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5") << "the locale is in force";
  const std::string path = PathOf("locale.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 0.5}});
  setlocale(LC_NUMERIC, saved.c_str());
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 0.5);
}

}  // namespace
