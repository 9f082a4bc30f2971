// Reading a 10,000-row sheet and writing 360 rows of two pattern tables.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>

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

 private:
  fs::path path_;
};

model::PatternTable Curve(double width) {
  model::PatternTable table;
  for (int i = 0; i < 360; ++i) {
    const double angle = i - 180;
    table.push_back({angle, std::exp(-angle * angle / (width * width)) * 0.999 + 1e-10});
  }
  return table;
}

// A workbook of rows rows of four numeric cells, written by libxlsxwriter.
std::string WriteSheet(const TemporaryFolder& folder, std::uint32_t rows) {
  std::vector<xlsx::NumberCell> cells;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    const double angle = static_cast<double>(r % 360) - 180;
    for (std::uint32_t c = 1; c <= 4; ++c)
      cells.push_back({{r, c}, c % 2 == 1 ? angle : std::cos(angle) / 3});
  }
  const std::string path = folder.File("sheet" + std::to_string(rows) + ".xlsx");
  xlsx::WriteNumberWorkbook(path, cells);
  return path;
}

void BM_ReadActiveSheet(benchmark::State& state) {
  TemporaryFolder folder;
  const std::string path = WriteSheet(folder, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::ReadActiveSheet(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ReadActiveSheet)->Arg(360)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ReadPatternWorkbook(benchmark::State& state) {
  TemporaryFolder folder;
  const std::string path = WriteSheet(folder, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(window::ReadPatternWorkbook(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPatternWorkbook)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_WritePatternWorkbook360(benchmark::State& state) {
  TemporaryFolder folder;
  const model::PatternTable horizontal = Curve(60), vertical = Curve(7.3);
  const std::string path = folder.File("antenna_patterns.xlsx");
  for (auto _ : state) window::WritePatternWorkbook(path, horizontal, vertical);
}
BENCHMARK(BM_WritePatternWorkbook360)->Unit(benchmark::kMillisecond);

}  // namespace
