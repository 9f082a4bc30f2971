// The pattern model: curve formulas, attenuation, enumeration, generation and search.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "model/model.h"
#include "window/pattern_text.h"

namespace {

void BM_PatternValue(benchmark::State& state, std::string code) {
  for (auto _ : state) {
    double sum = 0;
    for (int j = -180; j < 180; ++j) sum += model::PatternValue(code, j);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 360);
}
BENCHMARK_CAPTURE(BM_PatternValue, ND, std::string("000ND00"));
BENCHMARK_CAPTURE(BM_PatternValue, EA, std::string("030EA20"));
BENCHMARK_CAPTURE(BM_PatternValue, EB, std::string("045EB10"));
BENCHMARK_CAPTURE(BM_PatternValue, DE, std::string("045DE10"));
BENCHMARK_CAPTURE(BM_PatternValue, LA, std::string("060LA10"));
BENCHMARK_CAPTURE(BM_PatternValue, CB, std::string("050CB10"));
BENCHMARK_CAPTURE(BM_PatternValue, KA, std::string("050KA10"));
BENCHMARK_CAPTURE(BM_PatternValue, V, std::string("540VE20"));
BENCHMARK_CAPTURE(BM_PatternValue, W, std::string("540WE24"));
BENCHMARK_CAPTURE(BM_PatternValue, P, std::string("100PB10"));

void BM_AttenuationDbPowerBranch(benchmark::State& state) {
  const std::string h = "000ND00";
  const std::string v = "100PB10";
  for (auto _ : state) {
    double sum = 0;
    for (int j = -180; j < 180; ++j) sum += model::AttenuationDb(0, 0, j, 0, h, v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 360);
}
BENCHMARK(BM_AttenuationDbPowerBranch);

void BM_EnumerateCodes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(model::EnumerateCodes());
}
BENCHMARK(BM_EnumerateCodes)->Unit(benchmark::kMillisecond);

// The generation path of start-up without the save: enumeration, sizing, workers.
void BM_GenerateFullLibrary(benchmark::State& state) {
  for (auto _ : state) {
    auto lib = std::make_unique<model::PatternLibrary>();
    const std::vector<std::string> codes = model::EnumerateCodes();
    model::GenerateLibrary(codes, *lib,
                           model::WorkerCount(std::thread::hardware_concurrency(), codes.size()));
    benchmark::DoNotOptimize(lib->patterns.data());
    state.PauseTiming();  // releasing the library is no part of making it
    lib.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GenerateFullLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const model::PatternLibrary& FullLibrary() {
  static const bool ready = [] {
    const std::vector<std::string> codes = model::EnumerateCodes();
    model::GenerateLibrary(codes, model::library, std::thread::hardware_concurrency());
    return true;
  }();
  (void)ready;
  return model::library;
}

model::PatternTable Resampled(std::string_view text) {
  model::PatternTable table = window::ParsePatternLines(text);
  window::ResampleTo360(table);
  return table;
}

model::PatternTable Rows(double (*value)(int)) {
  model::PatternTable table;
  for (int d = 0; d < 360; ++d) table.push_back({double(d), value(d)});
  return table;
}

double Degrees(int d) { return d > 180 ? 360 - d : d; }

void BM_FindBestCode(benchmark::State& state, const char* kind) {
  FullLibrary();
  model::PatternTable measured;
  bool frontOnly = false;
  const std::string name = kind;
  if (name == "vertical example") {
    measured = Resampled(window::VerticalExample);
    frontOnly = true;
  } else if (name == "horizontal example") {
    measured = Resampled(window::HorizontalExample);
  } else if (name == "narrow beam") {
    measured = Rows([](int d) { return std::exp(-Degrees(d) * Degrees(d) / 50.0); });
  } else if (name == "broad") {
    measured = Rows([](int d) { return 0.3 + 0.3 * std::cos(Degrees(d) * 3.14159 / 180); });
  } else {
    measured = Rows([](int) { return 0.97; });
  }
  std::string found;
  for (auto _ : state) found = model::FindBestCode(measured, frontOnly);
  state.SetLabel(found);
}
BENCHMARK_CAPTURE(BM_FindBestCode, vertical_example, "vertical example")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindBestCode, horizontal_example, "horizontal example")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindBestCode, narrow_beam, "narrow beam")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindBestCode, broad, "broad")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindBestCode, omnidirectional, "omnidirectional")
    ->Unit(benchmark::kMillisecond);

void BM_GetPatternTableLastLibraryCode(benchmark::State& state) {
  FullLibrary();
  model::PatternTable table;
  for (auto _ : state) model::GetPatternTable(table, "890PZ98");
}
BENCHMARK(BM_GetPatternTableLastLibraryCode)->Unit(benchmark::kMicrosecond);

}  // namespace
