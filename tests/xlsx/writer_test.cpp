// The xlsx writer: a new workbook of one sheet with numeric cells, and its failures.

#include "xlsx/writer.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/message_rule.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/unprivileged.h"
#include "xlsx/reader.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder. The helpers below turn a thrown write failure into its
// message, so tests can search the message text.
class WriterTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  // Gives the what() text of any std::exception that WriteNumberWorkbook throws, or "" when the
  // write succeeds. An empty result makes every find for "Cannot write workbook" fail, so a write
  // that should have failed shows up as a failed expectation.
  std::string WriteFailure(const std::string& path, const std::vector<xlsx::NumberCell>& cells) {
    try {
      xlsx::WriteNumberWorkbook(path, cells);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  // Holds every file a test makes. Several tests list or count its entries, so any helper file
  // written here, such as stderr.txt, is removed before the listing is checked.
  testing_support::TemporaryFolder folder_{"xlsx-writer-test"};
};

// The text of one member of a zip file, "" when it has none.
std::string ZipMember(const std::string& path, const std::string& name) {
  int error = 0;
  // Opened read-only. If opening fails, error gets libzip's code and the result is "", the same as
  // for a missing member, so one emptiness check covers both.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  std::string text;
  if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
    char buffer[4096];
    // zip_fread returns 0 at the end and -1 on error. Either ends the loop, and text keeps
    // whatever was appended before that.
    zip_int64_t count;
    while ((count = zip_fread(file, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(count));
    zip_fclose(file);
  }
  // zip_discard closes the archive without writing anything back, which is all a read-only archive
  // needs.
  zip_discard(archive);
  return text;
}

// The cells are given out of order: row 3 column 27 comes before row 3 column 1. They must come
// back grouped by row and ordered by column, and row 2 holds only its one cell, at column 4.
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
  // Exact equality on doubles: each value, including 0.95, 1e-10 and 2.5e20, must survive being
  // written as text and read back without any loss.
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
  // find and rfind agree only when "<sheet " occurs once or not at all, and the name check above
  // rules out none. The trailing space keeps "<sheets>" from matching.
  EXPECT_EQ(workbook.find("<sheet "), workbook.rfind("<sheet ")) << "exactly one sheet";
}

TEST_F(WriterTest, WritesAnEmptySheetForNoCells) {
  const std::string path = PathOf("empty.xlsx");
  xlsx::WriteNumberWorkbook(path, {});
  // An empty cell list must still give a workbook that reads back, with an active sheet that has
  // no rows.
  EXPECT_TRUE(xlsx::ReadActiveSheet(path).empty());
}

TEST_F(WriterTest, ReplacesAnExistingFile) {
  const std::string path = PathOf("again.xlsx");
  // Fills the path with 100000 bytes of 'x': not a zip, and larger than the new workbook. The read
  // below only succeeds if none of the old bytes are left behind.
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
  // 20000 rows of one cell each give a workbook far larger than the 20000-byte cap below, so the
  // write is cut off partway through.
  for (std::uint32_t row = 1; row <= 20000; ++row) many.push_back({{row, 1}, row * 0.1});

  std::string message;
  {
    // Files that this process writes may not grow to the new workbook's size.
    testing_support::ScopedLimit capped(RLIMIT_FSIZE, 20000);
    message = WriteFailure(path, many);
  }

  // The failure message must name the path in double quotes.
  EXPECT_NE(message.find("Cannot write workbook \"" + path + "\""), std::string::npos) << message;
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 42);
  // The folder holds exactly one entry, the earlier workbook, so the failed write left no partial
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(WriterTest, ThrowsNamingThePathWhenTheFileCannotBeWritten) {
  const std::string noFolder = PathOf("no/such/folder/book.xlsx");
  const std::string isFolder = folder_.path().string();
  const std::string readOnlyFileSystem = "/proc/qiv-xlsx-writer-test.xlsx";
  // Three ways to fail: a parent folder that does not exist, a path that is itself a folder, and a
  // new file under /proc, where files cannot be created.
  for (const std::string& path : {noFolder, isFolder, readOnlyFileSystem}) {
    const std::string message = WriteFailure(path, {{{1, 1}, 1}});
    EXPECT_NE(message.find("Cannot write workbook \"" + path + "\""), std::string::npos) << message;
    // An empty result from MessageRuleBreach counts as the message keeping the rule.
    EXPECT_EQ(testing_support::MessageRuleBreach(message, path), "") << message;
  }
  // The failed writes must not have created the missing folders or the file under /proc.
  EXPECT_FALSE(fs::exists(noFolder));
  EXPECT_FALSE(fs::exists(readOnlyFileSystem));
}

TEST_F(WriterTest, ThrowsForAFolderWithoutWritePermission) {
  const fs::path locked = folder_.path() / "locked";
  fs::create_directory(locked);
  // Owner may list and enter the folder but not create entries in it: mode 0500.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // The superuser writes into any folder: as root the save runs as "nobody", who owns both.
  if (geteuid() == 0) {
    // Skips when no unprivileged user is available; otherwise its uid and gid are used for the
    // chown calls.
    const auto nobody = testing_support::UnprivilegedUser();
    if (!nobody) GTEST_SKIP() << "no user \"nobody\" to save as";
    ASSERT_EQ(chown(folder_.path().c_str(), nobody->uid, nobody->gid), 0);
    // With nobody owning both folders, the owner bits of locked, r-x, are what govern the save.
    ASSERT_EQ(chown(locked.c_str(), nobody->uid, nobody->gid), 0);
  }
  const std::string path = (locked / "book.xlsx").string();
  const auto outcome = testing_support::RunUnprivileged(
      [&] {
        return WriteFailure(path, {{{1, 1}, 1}});
      },
      PathOf("stderr.txt"));
  // Write permission is given back before the skip or any check can return, so the entries of
  // locked can still be removed afterwards.
  fs::permissions(locked, fs::perms::owner_all);
  // CannotDropPrivileges is the result the helper reports when it cannot switch user; the test is
  // skipped rather than failed.
  if (outcome.result == testing_support::CannotDropPrivileges) GTEST_SKIP() << outcome.result;
  // The message must end with the system's own text for EACCES, as strerror gives it in this
  // process.
  EXPECT_NE(outcome.result.find("Cannot write workbook \"" + path + "\": " + std::strerror(EACCES)),
            std::string::npos)
      << outcome.result;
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
  // NaN at row 2 column 2 and -infinity at row 1 column 3 must be reported by reference, as B2 and
  // C1. Row 0 lies before the first row. Column 16385 and row 1048577 are each one past the
  // format's last column, 16384, and last row, 1048576.
  for (const Case& c :
       {Case{{{2, 2}, nan}, "cell B2"}, Case{{{1, 3}, -inf}, "cell C1"},
        Case{{{0, 1}, 1}, "outside the sheet"}, Case{{{1, 16385}, 1}, "outside the sheet"},
        Case{{{1048577, 1}, 1}, "outside the sheet"}}) {
    // Each bad cell follows a valid A1 cell. The check must therefore cover every cell, and a
    // valid cell before the bad one must not cause any file to be written.
    const std::string message = WriteFailure(path, {{{1, 1}, 1}, c.cell});
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(testing_support::MessageRuleBreach(message, path), "") << message;
    // No file may exist after a refusal; each case relies on no earlier case having created one.
    EXPECT_FALSE(fs::exists(path));
  }
}

// Sets LC_NUMERIC to a locale whose decimal mark is a comma: an installed one, else one that
// localedef compiles into the folder (glibc finds it through LOCPATH).
bool SetCommaLocale(const fs::path& folder) {
  // Both spellings of the codeset are tried, because systems register the name in either form.
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  for (const char* name : names) {
    if (setlocale(LC_NUMERIC, name) != nullptr) return true;
  }
  const std::string compiled = (folder / "de_DE.UTF-8").string();
  // localedef's output is thrown away. The compiled locale lands in folder/de_DE.UTF-8.
  const std::string command = "localedef -i de_DE -f UTF-8 " + compiled + " >/dev/null 2>&1";
  // A nonzero exit alone does not give up: the compiled locale is still used if localedef wrote it
  // anyway.
  if (std::system(command.c_str()) != 0 && !fs::exists(compiled)) return false;
  const char* previous = getenv("LOCPATH");
  // Copied into a string because the pointer from getenv may not remain valid once setenv changes
  // the environment.
  const std::string saved = previous ? previous : "";
  setenv("LOCPATH", folder.c_str(), 1);
  // setlocale loads the locale during this call, so LOCPATH is needed only here. It is put back
  // whether or not the call succeeded.
  const bool set = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (previous)
    setenv("LOCPATH", saved.c_str(), 1);
  else
    unsetenv("LOCPATH");
  return set;
}

TEST_F(WriterTest, WritesAPointAsDecimalMarkWhateverTheLocale) {
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // setlocale's returned string may be overwritten by the next setlocale call, so it is copied
  // before the locale changes.
  const std::string saved = previous ? previous : "C";
  if (!SetCommaLocale(folder_.path())) GTEST_SKIP() << "no locale with a decimal comma can be had";
  char probe[16];
  // Confirms that snprintf now really writes "0,5", so the write below runs under a comma decimal
  // mark.
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5") << "the locale is in force";
  const std::string path = PathOf("locale.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 0.5}});
  // Restored before the read-back, so only the write sees the comma locale and later tests run
  // with the saved one.
  setlocale(LC_NUMERIC, saved.c_str());
  const auto rows = xlsx::ReadActiveSheet(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[0].number, 0.5);
}

// ---- the user's file: protection, permission bits, links, reasons, leftovers -------------------

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file as raw bytes, or "" when it cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Sorted so that comparisons with expected name lists do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

double FirstNumber(const std::string& path) {
  const auto rows = xlsx::ReadActiveSheet(path);
  // -1 stands for no row or no first cell; every value the tests expect is positive.
  return rows.empty() || rows[0].cells.empty() ? -1 : rows[0].cells[0].number;
}

TEST_F(WriterTest, RefusesToReplaceAFileThatTheUserMayNotWrite) {
  const std::string path = PathOf("protected.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 42}});
  // Read-only for everyone: mode 0444.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = FileBytes(path);

  // An ordinary user owns the file and may write into its folder. The superuser may write
  // anything, so as root the save runs as "nobody", to whom folder and file are handed.
  if (geteuid() == 0) {
    const auto nobody = testing_support::UnprivilegedUser();
    if (!nobody) GTEST_SKIP() << "no user \"nobody\" to save as";
    ASSERT_EQ(chown(folder_.path().c_str(), nobody->uid, nobody->gid), 0);
    // Nobody owns the folder and so may create and rename entries in it; a save that replaced the
    // file by renaming over it would therefore succeed. The test still requires a refusal, because
    // the file itself is not writable.
    ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
  }
  const auto outcome = testing_support::RunUnprivileged(
      [&] {
        return WriteFailure(path, {{{1, 1}, 7}});
      },
      PathOf("stderr.txt"));
  // Removed so that the listing below sees only the protected file.
  fs::remove(PathOf("stderr.txt"));
  if (outcome.result == testing_support::CannotDropPrivileges) GTEST_SKIP() << outcome.result;
  const std::string message = outcome.result;
  EXPECT_NE(message.find("Cannot write workbook \"" + path + "\": " + std::strerror(EACCES)),
            std::string::npos)
      << message;
  EXPECT_EQ(FileBytes(path), before);
  // The mode must still be 0444 after the refused save.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(FolderNames(folder_.path()), std::vector<std::string>{"protected.xlsx"});
}

TEST_F(WriterTest, TheReplacementKeepsThePermissionBitsOfTheReplacedFile) {
  // In octal: 0600, 0644, 0760, 0602 and 01600, the last carrying the sticky bit.
  for (const fs::perms mode :
       {fs::perms::owner_read | fs::perms::owner_write,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
            fs::perms::others_read,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_write,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::sticky_bit}) {
    const std::string path = PathOf("mode.xlsx");
    xlsx::WriteNumberWorkbook(path, {{{1, 1}, 1}});
    fs::permissions(path, mode);
    xlsx::WriteNumberWorkbook(path, {{{1, 1}, 2}});
    // perms::mask includes the set-id and sticky bits, so the 01600 case checks the sticky bit
    // too. The check on the fresh file uses perms::all, the 0777 bits only.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, mode)
        << std::oct << static_cast<int>(mode);
    EXPECT_EQ(FirstNumber(path), 2);
  }

  // A new file takes the mode that the process's umask leaves of 0666, as any new file does.
  const mode_t previous = umask(027);
  const std::string fresh = PathOf("fresh.xlsx");
  xlsx::WriteNumberWorkbook(fresh, {{{1, 1}, 3}});
  // The previous umask is restored right after the one write, before any check can return.
  umask(previous);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WriterTest, ASaveOntoASymbolicLinkWritesTheFileItNames) {
  const fs::path data = folder_.path() / "data";
  fs::create_directory(data);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> links;  // link name, what it holds
    std::string file;                                        // the file that receives the save
    bool exists;
  };
  // A relative link resolves from the folder that holds it, so "data/a.xlsx" means
  // folder_/data/a.xlsx. "chain" reaches its file through two links. "dangling" names a file that
  // does not exist yet, which the save must create.
  const std::vector<Case> cases = {
      {"relative", {{"relative.xlsx", "data/a.xlsx"}}, "a.xlsx", true},
      {"absolute", {{"absolute.xlsx", (data / "b.xlsx").string()}}, "b.xlsx", true},
      {"chain", {{"first.xlsx", "second.xlsx"}, {"second.xlsx", "data/c.xlsx"}}, "c.xlsx", true},
      {"dangling", {{"dangling.xlsx", "data/d.xlsx"}}, "d.xlsx", false},
  };
  for (const Case& c : cases) {
    const std::string file = (data / c.file).string();
    // Only cases whose file already exists get a first version written here.
    if (c.exists) xlsx::WriteNumberWorkbook(file, {{{1, 1}, 1}});
    for (const auto& [name, pointed] : c.links) fs::create_symlink(pointed, folder_.path() / name);
    const std::string link = PathOf(c.links.front().first);

    xlsx::WriteNumberWorkbook(link, {{{1, 1}, 7}});

    for (const auto& [name, pointed] : c.links) {
      const fs::path at = folder_.path() / name;
      EXPECT_TRUE(fs::is_symlink(at)) << c.what << ": " << name;
      // Each link must still be a link, holding exactly the text it was created with.
      EXPECT_EQ(fs::read_symlink(at).string(), pointed) << c.what;
    }
    // symlink_status does not follow links, so the named file must now be a regular file and not a
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what;
    EXPECT_EQ(FirstNumber(file), 7) << c.what;
  }
  // Exactly the four saved files: no temporary names remain in data.
  EXPECT_EQ(FolderNames(data), (std::vector<std::string>{"a.xlsx", "b.xlsx", "c.xlsx", "d.xlsx"}))
      << "the replacement was made beside the linked file and left nothing else";
}

TEST_F(WriterTest, RefusesToReplaceWhatIsNoFile) {
  const std::string fifo = PathOf("pipe.xlsx");
  // Opening a FIFO for writing blocks until a reader appears, so this case also expects the
  // refusal without waiting on one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> paths = {fifo};
  // "" when no device can be had. The listing check below allows a "null" entry, so the device may
  // sit in the folder.
  const std::string device = testing_support::NullDeviceFor(folder_);
  if (!device.empty()) {
    fs::create_symlink(device, PathOf("device.xlsx"));
    paths.push_back(PathOf("device.xlsx"));
    // Both the link to the device and the device itself are tried.
    paths.push_back(device);
  }
  for (const std::string& path : paths) {
    const std::string message = WriteFailure(path, {{{1, 1}, 1}});
    EXPECT_NE(
        message.find("Cannot write workbook \"" + path + "\": it is a device, pipe or socket"),
        std::string::npos)
        << message;
  }
  // The pipe and the device must still be what they were, not replaced by regular files.
  EXPECT_TRUE(fs::is_fifo(fifo));
  if (!device.empty()) {
    EXPECT_TRUE(fs::is_character_file(device));
  }
  for (const std::string& name : FolderNames(folder_.path())) {
    EXPECT_TRUE(name == "pipe.xlsx" || name == "device.xlsx" || name == "null") << name;
  }
}

// Mounts a file system of one page at folder, in a mount namespace of this process's own (a
// user namespace too where that is what unprivileged users get). False when it cannot be had.
bool MountFullFileSystem(const std::string& folder) {
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Without root, the user namespace comes first; it is what lets an unprivileged process have a
    // mount namespace of its own.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // "deny" must be written to setgroups before gid_map for an unprivileged process. Each map
    // gives inside id 0 to the caller's one id.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  // Keep the mount from propagating to the namespace that the test runs in.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The mount hides the folder's contents in this namespace only. 4k is one page, which 2000 rows
  // cannot fit in, so the write fails with ENOSPC.
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") == 0;
}

// Every line that standard error holds is one of libxlsxwriter's own ("[ERROR]...",
// "[WARNING]..."): it prints its failures itself, and there is no sound way to quiet it.
bool OnlyWritingLibraryLines(const std::string& text) {
  // Empty text yields no lines and passes.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[ERROR]") && !line.starts_with("[WARNING]")) return false;
  }
  return true;
}

TEST_F(WriterTest, FailuresGiveTheSystemsReasonAndPrintOnlyTheWritingLibrarysLines) {
  std::vector<xlsx::NumberCell> many;
  // 2000 rows is enough to run into each of the three limits below.
  for (std::uint32_t row = 1; row <= 2000; ++row) many.push_back({{row, 1}, row * 0.1});
  const fs::path full = folder_.path() / "full";
  fs::create_directory(full);
  struct Case {
    std::string what;
    std::function<bool()> arrange;  // in the child; false when it cannot be arranged
    std::string path;
    int reason;
  };
  // Each case is arranged inside a child process, so its limits and mounts never reach the test
  // process.
  const std::vector<Case> cases = {
      {"a full disk", [&] { return MountFullFileSystem(full.string()); },
       (full / "book.xlsx").string(), ENOSPC},
      {"no file descriptor left for the writing library's own files",
       [] {
         // When a sanitizer needs spare descriptors, the case reports it cannot be arranged.
         if (testing_support::SanitizerNeedsFreeDescriptors) return false;
         // Room for the folder and the new file, the workbook being built, and the library's
         // output file.
         const int lowestFree = dup(0);
         close(lowestFree);
         rlimit limit;
         if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
         limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 4;
         return setrlimit(RLIMIT_NOFILE, &limit) == 0;
       },
       PathOf("descriptors.xlsx"), EMFILE},
      {"a file-size limit",
       [] {
         // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
         // child.
         signal(SIGXFSZ, SIG_IGN);
         // Soft limit of 8192 bytes; the hard limit stays unlimited.
         const rlimit limit{8192, RLIM_INFINITY};
         return setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       PathOf("limited.xlsx"), EFBIG},
  };
  for (const Case& c : cases) {
    const auto outcome = testing_support::RunInChild(
        [&]() -> std::string {
          // "skip" is the sentinel the parent checks below.
          if (!c.arrange()) return "skip";
          return WriteFailure(c.path, many);
        },
        PathOf("stderr.txt"));
    fs::remove(PathOf("stderr.txt"));
    if (outcome.result == "skip") {
      std::cout << "cannot arrange " << c.what << " here\n";
      continue;
    }
    EXPECT_NE(
        outcome.result.find("Cannot write workbook \"" + c.path + "\": " + std::strerror(c.reason)),
        std::string::npos)
        << c.what << ": " << outcome.result;
    EXPECT_EQ(testing_support::MessageRuleBreach(outcome.result, c.path,
                                                 {fs::temp_directory_path().string()}),
              "")
        << c.what << ": " << outcome.result;
    // Standard error is captured in the file passed above; only the library's own lines may appear
    // in it.
    EXPECT_TRUE(OnlyWritingLibraryLines(outcome.stderrText))
        << c.what << ": " << outcome.stderrText;
    // No file may be left at the path after the failure.
    EXPECT_FALSE(fs::exists(c.path)) << c.what;
  }
}

TEST_F(WriterTest, ASaveKilledMidWriteLeavesNothingBehind) {
  const std::string path = PathOf("kept.xlsx");
  xlsx::WriteNumberWorkbook(path, {{{1, 1}, 42}});
  const std::string before = FileBytes(path);
  std::vector<xlsx::NumberCell> many;
  for (std::uint32_t row = 1; row <= 20000; ++row) many.push_back({{row, 1}, row * 0.1});

  // Past the file-size limit the system ends the process with SIGXFSZ, as it would the program.
  const auto outcome = testing_support::RunInChild(
      [&]() -> std::string {
        // The default action, so passing the limit kills the child, as it would a program that
        // sets no handler.
        signal(SIGXFSZ, SIG_DFL);
        // 20000 bytes is below the size of the 20000-row workbook, so the write is stopped
        // partway.
        const rlimit limit{20000, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
        xlsx::WriteNumberWorkbook(path, many);
        return "written";
      },
      folder_.path().parent_path() / (folder_.path().filename().string() + "-stderr.txt"));
  fs::remove(folder_.path().parent_path() / (folder_.path().filename().string() + "-stderr.txt"));

  // WIFSIGNALED is true only when the child ended by a signal rather than by returning.
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.result;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGXFSZ);
  EXPECT_EQ(FileBytes(path), before);
  // Only the earlier workbook remains, even though the killed process ran no cleanup of its own.
  EXPECT_EQ(FolderNames(folder_.path()), std::vector<std::string>{"kept.xlsx"});
}

}  // namespace
