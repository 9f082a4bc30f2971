#include "xlsx/writer.h"

#include <locale.h>
#include <stdlib.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

namespace xlsx {
namespace {

std::string Quoted(std::string_view text) { return '"' + std::string(text) + '"'; }

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw Error("Cannot write workbook " + Quoted(path) + ": " + reason);
}

// A private folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& path) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) Fail(path, "no temporary folder (" + error.message() + ")");
    std::string pattern = (base / "qiv-xlsx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      Fail(path, "cannot create a temporary folder in " + Quoted(base.string()) + " (" +
                     std::strerror(errno) + ")");
    }
    folder_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& Path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// libxlsxwriter formats numbers with printf: keep "." as the decimal mark on this thread whatever
// the process's locale (a Qt application takes the user's).
class CNumericLocale {
 public:
  CNumericLocale() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {
    if (c_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(c_);
  }
  ~CNumericLocale() {
    if (c_ == static_cast<locale_t>(nullptr)) return;
    uselocale(previous_);
    freelocale(c_);
  }
  CNumericLocale(const CNumericLocale&) = delete;
  CNumericLocale& operator=(const CNumericLocale&) = delete;

 private:
  locale_t c_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

void WriteWithLibxlsxwriter(const std::string& path, const std::string& file,
                            const std::vector<NumberCell>& cells) {
  CNumericLocale cLocale;
  std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new(file.c_str()));
  if (!workbook) Fail(path, "not enough memory");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), nullptr);
  if (!sheet) Fail(path, "cannot add a sheet");
  for (const NumberCell& cell : cells) {
    lxw_error error = worksheet_write_number(sheet, cell.position.row - 1,
                                             static_cast<lxw_col_t>(cell.position.column - 1),
                                             cell.value, nullptr);
    if (error != LXW_NO_ERROR) {
      Fail(path,
           "cannot store cell " + CellReference(cell.position) + " (" + lxw_strerror(error) + ")");
    }
  }
  lxw_error error = workbook_close(workbook.release());  // frees the workbook whatever the outcome
  if (error != LXW_NO_ERROR)
    Fail(path, std::string("cannot build the workbook (") + lxw_strerror(error) + ")");
}

std::string ReadWholeFile(const std::string& path, const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (!stream.good() && !stream.eof()) Fail(path, "cannot read back the temporary workbook");
  if (bytes.empty()) Fail(path, "the temporary workbook came out empty");
  return bytes;
}

// Writes the bytes to the path, replacing a file of that name; a file left incomplete by a failed
// write is removed.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) Fail(path, std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int writeErrno = written ? 0 : errno;
  const bool closed = std::fclose(file) == 0;  // flushes: a full disk shows here
  const int closeErrno = closed ? 0 : errno;
  if (!written || !closed) {
    std::remove(path.c_str());
    const int reason = writeErrno != 0 ? writeErrno : closeErrno != 0 ? closeErrno : EIO;
    Fail(path, std::strerror(reason));
  }
}

}  // namespace

void WriteNumberWorkbook(const std::string& path, const std::vector<NumberCell>& cells) {
  try {
    for (const NumberCell& cell : cells) {
      const CellPosition& at = cell.position;
      if (at.row < 1 || at.row > MaxRowNumber || at.column < 1 || at.column > MaxColumnNumber) {
        Fail(path, "cell position row " + std::to_string(at.row) + ", column " +
                       std::to_string(at.column) + " lies outside the sheet");
      }
      if (!std::isfinite(cell.value)) {
        Fail(path, "cell " + CellReference(at) + " would hold a value that is not a finite number");
      }
    }
    TemporaryFolder temporary(path);
    const std::filesystem::path file = temporary.Path() / "workbook.xlsx";
    WriteWithLibxlsxwriter(path, file.string(), cells);
    WriteFile(path, ReadWholeFile(path, file));
  } catch (const std::bad_alloc&) {
    Fail(path, "not enough memory");
  }
}

}  // namespace xlsx
