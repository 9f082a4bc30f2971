// Loading and saving the cache file of a full-size library (336,951 codes).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "model/cache_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FullLibraryCodes = 336951;

// A library of the full size with seven-character codes and smooth values in 0..1.
std::unique_ptr<model::PatternLibrary> SyntheticLibrary() {
  auto lib = std::make_unique<model::PatternLibrary>();
  lib->codes.resize(FullLibraryCodes);
  lib->patterns.resize(FullLibraryCodes);
  model::LibraryPattern shape;
  for (int j = 0; j < model::PatternSize; ++j) {
    shape[j] = 0.5 + 0.5 * std::cos(j * 3.14159265358979 / 180.0);
  }
  for (std::size_t i = 0; i < FullLibraryCodes; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%03zuEA%02zu", i % 1000, (i / 1000) % 100);
    lib->codes[i] = code;
    const double scale = 0.5 + 0.5 * static_cast<double>(i % 997) / 997.0;
    for (int j = 0; j < model::PatternSize; ++j) {
      lib->patterns[i][j] = scale * shape[(j + i) % model::PatternSize];
    }
  }
  return lib;
}

// A folder of the process's own for the files, removed at exit.
class BenchFolder {
 public:
  BenchFolder() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("qiv_library_bench_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

// The full cache file, written once; the library it came from is released again so
// that it does not count towards the memory of the loads.
const std::string& FullCacheFile() {
  static const std::string path = [] {
    const std::string p = Folder().Path(model::CacheFileName);
    model::SavePatternLibrary(p, *SyntheticLibrary());
    return p;
  }();
  return path;
}

// The process's peak resident memory since the last ResetPeakResidentMemory (Linux).
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return -1;
}

void ResetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_LoadFullCacheFile(benchmark::State& state) {
  const std::string& path = FullCacheFile();
  ResetPeakResidentMemory();
  for (auto _ : state) {
    auto lib = std::make_unique<model::PatternLibrary>();
    if (!model::LoadPatternLibrary(path, *lib) || lib->codes.size() != FullLibraryCodes) {
      state.SkipWithError("the cache file did not load");
      break;
    }
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = PeakResidentMiB();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_LoadFullCacheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SaveFullLibrary(benchmark::State& state) {
  const std::unique_ptr<model::PatternLibrary> lib = SyntheticLibrary();
  const std::string path = Folder().Path("saved.bin");
  for (auto _ : state) {
    model::SavePatternLibrary(path, *lib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_SaveFullLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
