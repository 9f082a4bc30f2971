// Reading and writing workbooks: time, and the extra peak memory of a read (measured in a fresh
// child process, counter "extra_peak_MiB"), for the workbook that Save writes, a million rows
// written by openpyxl, and small hostile files.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/million_rows.h"
#include "tests/support/bell_curve.h"
#include "tests/support/hostile_sheets.h"
#include "window/pattern_workbook.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"

namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "xlsx-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// One folder for the whole run: the million-row workbook takes a while to write.
const TemporaryFolder& Folder() {
  static const TemporaryFolder folder;
  return folder;
}

// A workbook of rows rows of four numeric cells, written by libxlsxwriter.
std::string WriteSheet(std::uint32_t rows) {
  const std::string path = Folder().File("sheet" + std::to_string(rows) + ".xlsx");
  if (fs::exists(path)) return path;
  std::vector<xlsx::NumberCell> cells;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    const double angle = static_cast<double>(r % 360) - 180;
    for (std::uint32_t c = 1; c <= 4; ++c)
      cells.push_back({{r, c}, c % 2 == 1 ? angle : std::cos(angle) / 3});
  }
  xlsx::WriteNumberWorkbook(path, cells);
  return path;
}

std::string OpenpyxlMillionRows() { return bench_support::OpenpyxlMillionRows(Folder().Path()); }

// The sheet part ("xl/s.xml") is compressed by sheetMethod, the others deflated.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& parts,
              zip_int32_t sheetMethod) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot write " + path);
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             name == "xl/s.xml" ? sheetMethod : ZIP_CM_DEFLATE, 9);
  }
  zip_close(archive);
}

// A workbook of one sheet with these rows (the inner XML of sheetData) and shared strings.
std::string WriteRawWorkbook(const std::string& name, const std::string& rows,
                             const std::vector<std::string>& sharedStrings = {},
                             zip_int32_t sheetMethod = ZIP_CM_DEFLATE) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
  std::string items;
  for (const std::string& text : sharedStrings) items += "<si><t>" + text + "</t></si>";
  const std::string path = Folder().File(name);
  WriteZip(
      path,
      {{"_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r1\" Type=\"" +
                           rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
       {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                               "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"r1\"/>"
                               "</sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r1\" Type=\"" + rel +
            "/worksheet\" Target=\"s.xml\"/><Relationship Id=\"r2\" Type=\"" + rel +
            "/sharedStrings\" Target=\"t.xml\"/></Relationships>"},
       {"xl/s.xml",
        "<worksheet xmlns=\"" + main + "\"><sheetData>" + rows + "</sheetData></worksheet>"},
       {"xl/t.xml", "<sst xmlns=\"" + main + "\">" + items + "</sst>"}},
      sheetMethod);
  return path;
}

// The peak resident memory that work adds, in MiB, measured in a child process so that every
// run starts afresh; negative when work failed in a way other than an xlsx::Error.
double ExtraPeakMiB(const std::function<void()>& work) {
  int pipe[2];
  if (::pipe(pipe) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe[0]);
    // Hand the memory that the parent freed back to the system, so that the work cannot reuse
    // resident pages unseen, and start the peak from here.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = static_cast<double>(bench_support::StatusKilobytes("VmRSS:"));
    double extra = -1;
    try {
      work();
      extra = (static_cast<double>(bench_support::StatusKilobytes("VmHWM:")) - before) / 1024;
    } catch (const xlsx::Error&) {
      extra = (static_cast<double>(bench_support::StatusKilobytes("VmHWM:")) - before) / 1024;
    } catch (...) {
    }
    if (::write(pipe[1], &extra, sizeof extra) != sizeof extra) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipe[1]);
  double extra = -1;
  if (::read(pipe[0], &extra, sizeof extra) != sizeof extra) extra = -1;
  ::close(pipe[0]);
  waitpid(child, nullptr, 0);
  return extra;
}

void ReadPatterns(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("no workbook (openpyxl missing?)");
    return;
  }
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(window::ReadPatternWorkbook(path));
    } catch (const xlsx::Error&) {
      refused = true;
    }
  }
  state.counters["extra_peak_MiB"] =
      ExtraPeakMiB([&] { benchmark::DoNotOptimize(window::ReadPatternWorkbook(path)); });
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(path)) / 1024;
  state.counters["refused"] = refused ? 1 : 0;
}

// Target: at most 5 ms.
void BM_ReadSavedWorkbook360(benchmark::State& state) {
  const std::string path = Folder().File("antenna_patterns.xlsx");
  window::WritePatternWorkbook(path, testing_support::BellCurve(60),
                               testing_support::BellCurve(7.3));
  ReadPatterns(state, path);
}
BENCHMARK(BM_ReadSavedWorkbook360)->Unit(benchmark::kMillisecond);

// Target: at most 2 s and 200 MiB of extra peak memory.
void BM_ReadOpenpyxlMillionRows(benchmark::State& state) {
  ReadPatterns(state, OpenpyxlMillionRows());
}
BENCHMARK(BM_ReadOpenpyxlMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// Targets for files of at most 64 KB: read or refused within 2 s and 64 MiB of extra peak.
void BM_ReadHostileSharedText(benchmark::State& state) {
  // One 2 MiB text that 20,000 cells refer to.
  std::string rows;
  for (int r = 0; r < 5000; ++r) {
    rows +=
        "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c>"
        "<c t=\"s\"><v>0</v></c></row>";
  }
  ReadPatterns(state, WriteRawWorkbook("shared.xlsx", rows, {std::string(2 << 20, 'x')}));
}
BENCHMARK(BM_ReadHostileSharedText)->Unit(benchmark::kMillisecond);

void BM_ReadHostileEmptyCells(benchmark::State& state) {
  // Eight million cells stored without a value.
  std::string row = "<row>";
  for (int c = 0; c < 8000; ++c) row += "<c/>";
  row += "</row>";
  std::string rows;
  for (int r = 0; r < 1000; ++r) rows += row;
  ReadPatterns(state, WriteRawWorkbook("empty.xlsx", rows));
}
BENCHMARK(BM_ReadHostileEmptyCells)->Unit(benchmark::kMillisecond);

void BM_ReadHostileLongText(benchmark::State& state) {
  // One cell whose text is 60 MiB long.
  ReadPatterns(state, WriteRawWorkbook("long.xlsx", "<row><c t=\"inlineStr\"><is><t>" +
                                                        std::string(std::size_t{60} << 20, '1') +
                                                        "</t></is></c></row>"));
}
BENCHMARK(BM_ReadHostileLongText)->Unit(benchmark::kMillisecond);

void BM_ReadHostileManySharedTexts(benchmark::State& state) {
  // A million and a half short shared texts.
  ReadPatterns(state, WriteRawWorkbook("texts.xlsx", "<row><c t=\"s\"><v>0</v></c></row>",
                                       std::vector<std::string>(1'500'000, "1")));
}
BENCHMARK(BM_ReadHostileManySharedTexts)->Unit(benchmark::kMillisecond);

void BM_ReadHostileRowsOutOfOrder(benchmark::State& state) {
  // 250,000 rows of four numbers in order, then row 1 again: all must wait to be sorted.
  std::string rows;
  for (int r = 0; r < 250'000; ++r)
    rows += "<row><c><v>1</v></c><c><v>1</v></c><c><v>1</v></c><c><v>1</v></c></row>";
  rows += "<row r=\"1\"><c><v>2</v></c></row>";
  ReadPatterns(state, WriteRawWorkbook("disorder.xlsx", rows));
}
BENCHMARK(BM_ReadHostileRowsOutOfOrder)->Unit(benchmark::kMillisecond);

void BM_ReadHostileNesting(benchmark::State& state) {
  ReadPatterns(state, WriteRawWorkbook("nested.xlsx", testing_support::NestedMillionsDeep()));
}
BENCHMARK(BM_ReadHostileNesting)->Unit(benchmark::kMillisecond);

void BM_ReadHostileBzip2(benchmark::State& state) {
  // A gigabyte of blanks after one pair, compressed with bzip2.
  ReadPatterns(state, WriteRawWorkbook("bzip2.xlsx",
                                       "<row><c><v>1</v></c><c><v>2</v></c></row>" +
                                           std::string(std::size_t{1} << 30, ' '),
                                       {}, ZIP_CM_BZIP2));
}
BENCHMARK(BM_ReadHostileBzip2)->Unit(benchmark::kMillisecond);

void BM_ReadHostileEmptyCellsOutOfOrder(benchmark::State& state) {
  ReadPatterns(state, WriteRawWorkbook("empty-disorder.xlsx",
                                       testing_support::EmptyCellsThenARowOutOfOrder()));
}
BENCHMARK(BM_ReadHostileEmptyCellsOutOfOrder)->Unit(benchmark::kMillisecond);

void BM_ReadHostileAttributes(benchmark::State& state) {
  // Rows of 60 attributes each, as many as the parser takes, or one row of 27,000.
  std::string attributes;
  const int count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  std::string rows;
  for (int r = 0; r < 27'000 * 60 / count; ++r) rows += "<row" + attributes + "/>";
  ReadPatterns(state, WriteRawWorkbook("attributes" + std::to_string(count) + ".xlsx", rows));
}
BENCHMARK(BM_ReadHostileAttributes)->Arg(60)->Arg(27'000)->Unit(benchmark::kMillisecond);

void BM_ReadHostileNamespaces(benchmark::State& state) {
  // 62 namespaces in scope, and rows whose attributes use the first of them.
  std::string open = "<scope";
  for (int i = 0; i < 62; ++i) open += " xmlns:n" + std::to_string(i) + "=\"u\"";
  open += ">";
  std::string attributes;
  for (int i = 0; i < 63; ++i) attributes += " n0:a" + std::to_string(i) + "=\"\"";
  std::string rows = "<row>" + open;
  for (int r = 0; r < 18'000; ++r) rows += "<y" + attributes + "/>";
  rows += "</scope></row>";
  ReadPatterns(state, WriteRawWorkbook("namespaces.xlsx", rows));
}
BENCHMARK(BM_ReadHostileNamespaces)->Unit(benchmark::kMillisecond);

// A sheet that LibreOffice made of a CSV file of 300,000 lines kept as text: 600,720 shared
// texts of 18 characters.
void BM_ReadSixHundredThousandSharedTexts(benchmark::State& state) {
  std::vector<std::string> shared;
  std::string rows;
  for (int r = 0; r < 300'360; ++r) {
    char angle[32], value[32];
    std::snprintf(angle, sizeof angle, "%018d", r);
    std::snprintf(value, sizeof value, "0.%016d", r);
    shared.push_back(angle);
    shared.push_back(value);
    rows += "<row><c t=\"s\"><v>" + std::to_string(2 * r) + "</v></c><c t=\"s\"><v>" +
            std::to_string(2 * r + 1) + "</v></c></row>";
  }
  ReadPatterns(state, WriteRawWorkbook("texts600k.xlsx", rows, shared));
}
BENCHMARK(BM_ReadSixHundredThousandSharedTexts)->Unit(benchmark::kMillisecond);

void BM_ReadActiveSheet(benchmark::State& state) {
  const std::string path = WriteSheet(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::ReadActiveSheet(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ReadActiveSheet)->Arg(360)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ReadPatternWorkbook(benchmark::State& state) {
  const std::string path = WriteSheet(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(window::ReadPatternWorkbook(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPatternWorkbook)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_WritePatternWorkbook360(benchmark::State& state) {
  const model::PatternTable horizontal = testing_support::BellCurve(60),
                            vertical = testing_support::BellCurve(7.3);
  const std::string path = Folder().File("written.xlsx");
  for (auto _ : state) window::WritePatternWorkbook(path, horizontal, vertical);
}
BENCHMARK(BM_WritePatternWorkbook360)->Unit(benchmark::kMillisecond);

}  // namespace
