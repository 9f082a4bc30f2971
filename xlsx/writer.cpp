#include "xlsx/writer.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "platform/replacement.h"
#include "xlsx/reader.h"

namespace xlsx {
namespace {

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

// The file that libxlsxwriter builds the workbook in, by a name it can open: an anonymous file
// in memory, so that nothing is left of it whatever happens and the user's disk sees only the
// finished workbook; a temporary file where the system has no such files.
class BuildFile {
 public:
  explicit BuildFile(const std::string& path) {
    descriptor_ = memfd_create("workbook", MFD_CLOEXEC);
    if (descriptor_ >= 0) {
      name_ = "/proc/self/fd/" + std::to_string(descriptor_);
      if (access(name_.c_str(), W_OK) == 0) return;
      close(descriptor_);
    }
    name_ = (std::filesystem::temp_directory_path() / "workbook-XXXXXX").string();
    descriptor_ = mkostemp(name_.data(), O_CLOEXEC);
    if (descriptor_ < 0) FailToWrite(path, Excerpt(std::strerror(errno)));
    temporary_ = true;
  }
  ~BuildFile() {
    close(descriptor_);
    if (temporary_) unlink(name_.c_str());
  }
  BuildFile(const BuildFile&) = delete;
  BuildFile& operator=(const BuildFile&) = delete;

  const std::string& Name() const { return name_; }
  int Descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
  std::string name_;
  bool temporary_ = false;
};

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

Reason BuildFailure(lxw_error error, int reason) {
  switch (error) {
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
      return "not enough memory";
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
      if (reason != 0) return Excerpt(std::strerror(reason)) + " (while making a temporary file)";
      break;
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      if (reason != 0) return Excerpt(std::strerror(reason));
      break;
    default:
      break;
  }
  return "cannot build the workbook (" + Excerpt(lxw_strerror(error)) + ")";
}

void WriteWithLibxlsxwriter(const std::string& path, const std::string& file,
                            const std::vector<NumberCell>& cells) {
  CNumericLocale cLocale;
  std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new(file.c_str()));
  if (!workbook) FailToWrite(path, "not enough memory");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), nullptr);
  if (!sheet) FailToWrite(path, "cannot add a sheet");
  for (const NumberCell& cell : cells) {
    lxw_error error = worksheet_write_number(sheet, cell.position.row - 1,
                                             static_cast<lxw_col_t>(cell.position.column - 1),
                                             cell.value, nullptr);
    if (error != LXW_NO_ERROR) {
      FailToWrite(path, "cannot store cell " + CellReference(cell.position) + " (" +
                            Excerpt(lxw_strerror(error)) + ")");
    }
  }
  errno = 0;
  const lxw_error error = workbook_close(workbook.release());  // frees it whatever the outcome
  const int reason = errno;
  if (error != LXW_NO_ERROR) FailToWrite(path, BuildFailure(error, reason));
}

// libxlsxwriter does not check the writes of its intermediate files, so a cut-short workbook
// comes without a reason. The writes can only have hit a file-size limit or a full temporary
// folder; which, tells the room that the sheet's XML needs (some 20 bytes a cell at least).
std::optional<Reason> WhyCutShort(std::size_t cellCount) {
  const std::uint64_t needed = 4096 + std::uint64_t{20} * cellCount;
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < needed) {
    return Excerpt(std::strerror(EFBIG));
  }
  struct statvfs space;
  const std::string temporary = std::filesystem::temp_directory_path().string();
  if (statvfs(temporary.c_str(), &space) == 0 &&
      std::uint64_t{space.f_bavail} * space.f_frsize < needed) {
    return Excerpt(std::strerror(ENOSPC)) + " (in the temporary folder " + QuotedPath(temporary) +
           ")";
  }
  return std::nullopt;
}

// libxlsxwriter does not notice every failed write of its own intermediate files and can
// report a cut-short workbook as built: read it back before it replaces anything.
void VerifyBuilt(const std::string& path, const std::string& file,
                 const std::vector<NumberCell>& cells) {
  class Counter : public RowHandler {
   public:
    void Row(std::uint32_t, std::span<const CellView> cells) override { stored += cells.size(); }
    void Restart() override { stored = 0; }
    std::size_t stored = 0;
  } counter;
  try {
    ReadActiveSheet(file, counter);
  } catch (const Error& error) {
    if (const auto reason = WhyCutShort(cells.size())) FailToWrite(path, *reason);
    // The file that did not read back is the program's own: its name would tell the user nothing.
    FailToWrite(path, "the built workbook does not read back whole (" + error.reason() + ")");
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> positions;
  for (const NumberCell& cell : cells) positions.emplace(cell.position.row, cell.position.column);
  if (counter.stored != positions.size()) {
    if (const auto reason = WhyCutShort(cells.size())) FailToWrite(path, *reason);
    FailToWrite(path, "the built workbook holds " + std::to_string(counter.stored) + " of " +
                          std::to_string(positions.size()) + " cells");
  }
}

}  // namespace

void WriteNumberWorkbook(const std::string& path, const std::vector<NumberCell>& cells) {
  try {
    for (const NumberCell& cell : cells) {
      const CellPosition& at = cell.position;
      if (at.row < 1 || at.row > MaxRowNumber || at.column < 1 || at.column > MaxColumnNumber) {
        FailToWrite(path, "cell position row " + std::to_string(at.row) + ", column " +
                              std::to_string(at.column) + " lies outside the sheet");
      }
      if (!std::isfinite(cell.value)) {
        FailToWrite(
            path, "cell " + CellReference(at) + " would hold a value that is not a finite number");
      }
    }
    // The earlier file is checked before anything is built: a save that cannot replace it
    // fails at once.
    platform::Replacement replacement(path);
    BuildFile built(path);
    WriteWithLibxlsxwriter(path, built.Name(), cells);
    VerifyBuilt(path, built.Name(), cells);
    replacement.CopyFrom(built.Descriptor());
    replacement.Commit();
  } catch (const platform::ReplaceError& error) {
    FailToWrite(path, Excerpt(error.reason()));
  } catch (const std::bad_alloc&) {
    FailToWrite(path, "not enough memory");
  }
}

}  // namespace xlsx
