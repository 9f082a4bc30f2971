// The pattern model: curve formulas, attenuation, enumeration, generation and look-up
// (the search has a file of its own).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "model/model.h"

namespace {

// Sums PatternValue over the 360 whole degrees -180 to 179, so each iteration counts as 360 items;
// the sum goes to DoNotOptimize so that the calls cannot be dropped.
void BM_PatternValue(benchmark::State& state, std::string code) {
  for (auto _ : state) {
    double sum = 0;
    for (int j = -180; j < 180; ++j) sum += model::PatternValue(code, j);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 360);
}
// Each capture runs the same loop on one seven-character code and adds its label to the
// benchmark's name.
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

// Only the third argument of AttenuationDb is swept over -180 to 179; the others stay at zero,
// with fixed h and v codes.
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
  // The returned vector goes to DoNotOptimize, so the enumeration is kept although nothing else
  // uses it.
  for (auto _ : state) benchmark::DoNotOptimize(model::EnumerateCodes());
}
BENCHMARK(BM_EnumerateCodes)->Unit(benchmark::kMillisecond);

// The generation path of start-up without the save: enumeration, sizing, workers.
void BM_GenerateFullLibrary(benchmark::State& state) {
  for (auto _ : state) {
    auto lib = std::make_unique<model::PatternLibrary>();
    const std::vector<std::string> codes = model::EnumerateCodes();
    // The worker count comes from WorkerCount, given the hardware threads and the number of codes.
    model::GenerateLibrary(codes, *lib,
                           model::WorkerCount(std::thread::hardware_concurrency(), codes.size()));
    benchmark::DoNotOptimize(lib->patterns.data());
    state.PauseTiming();  // releasing the library is no part of making it
    lib.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GenerateFullLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The static lambda runs once per process, on the first call, and fills the global model::library;
// later calls only return it.
const model::PatternLibrary& FullLibrary() {
  static const bool ready = [] {
    const std::vector<std::string> codes = model::EnumerateCodes();
    model::GenerateLibrary(codes, model::library, std::thread::hardware_concurrency());
    return true;
  }();
  (void)ready;
  return model::library;
}

void BM_GetPatternTableLastLibraryCode(benchmark::State& state) {
  // The library is filled first, so the look-up runs against the full library; the same table is
  // refilled on every iteration.
  FullLibrary();
  model::PatternTable table;
  for (auto _ : state) model::GetPatternTable(table, "890PZ98");
}
BENCHMARK(BM_GetPatternTableLastLibraryCode)->Unit(benchmark::kMicrosecond);

}  // namespace
