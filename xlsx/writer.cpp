#include "xlsx/writer.h"

#include <locale.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include "xlsx/reader.h"

namespace xlsx {
namespace {

std::string Quoted(std::string_view text) { return '"' + std::string(text) + '"'; }

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw Error("Cannot write workbook " + Quoted(path) + ": " + reason);
}

// A new file beside the target, renamed over it once complete and removed otherwise: a
// failed save leaves an earlier workbook of that name as it was.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& target) : target_(target) {
    std::random_device random;
    for (int attempt = 0; attempt < 4; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", random(), random());
      temp_ = target + suffix;
      // Exclusive creation: never write into a file that something else owns.
      if (std::FILE* file = std::fopen(temp_.c_str(), "wbx")) {
        std::fclose(file);
        return;
      }
      if (errno != EEXIST) break;
    }
    const int reason = errno;
    temp_.clear();
    Fail(target, std::strerror(reason));
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile() {
    if (!temp_.empty()) std::remove(temp_.c_str());
  }

  const std::string& Path() const { return temp_; }

  void Commit() {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) Fail(target_, std::strerror(errno));
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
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

// libxlsxwriter does not notice every failed write of its own intermediate files (a full
// disk, a file-size limit) and can report a cut-short workbook as written: read the new
// file back before it replaces anything.
void VerifyWritten(const std::string& path, const std::string& file,
                   const std::vector<NumberCell>& cells) {
  struct Counter : RowHandler {
    void Row(std::uint32_t, std::span<const CellView> cells) override { stored += cells.size(); }
    void Restart() override { stored = 0; }
    std::size_t stored = 0;
  } counter;
  try {
    ReadActiveSheet(file, counter);
  } catch (const Error&) {
    Fail(path, "the written workbook does not read back whole (is the disk full?)");
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> positions;
  for (const NumberCell& cell : cells) positions.emplace(cell.position.row, cell.position.column);
  if (counter.stored != positions.size()) {
    Fail(path, "the written workbook holds " + std::to_string(counter.stored) + " of " +
                   std::to_string(positions.size()) + " cells");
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
    ReplacementFile file(path);
    WriteWithLibxlsxwriter(path, file.Path(), cells);
    VerifyWritten(path, file.Path(), cells);
    file.Commit();
  } catch (const std::bad_alloc&) {
    Fail(path, "not enough memory");
  }
}

}  // namespace xlsx
