// The best-code search over the full library, on measured patterns of many
// shapes, against one streaming pass over the library's values.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/model.h"
#include "window/pattern_text.h"

namespace {

// The library as every start but the first has it: generated, saved and loaded back from
// the cache file (half-precision values).
const model::PatternLibrary& FullLibrary() {
  static const bool ready = [] {
    const std::vector<std::string> codes = model::EnumerateCodes();
    model::GenerateLibrary(codes, model::library,
                           model::WorkerCount(std::thread::hardware_concurrency(), codes.size()));
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("qiv_search_bench_" + std::to_string(std::random_device()()) + ".bin");
    model::SavePatternLibrary(file.string(), model::library);
    model::library = {};
    const bool loaded = model::LoadPatternLibrary(file.string(), model::library);
    std::filesystem::remove(file);
    if (!loaded) throw std::runtime_error("the cache file did not load");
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

constexpr double Pi = 3.14159265358979323846;

// 360 rows at the whole degrees 0 to 359, as the window hands a measurement over; value()
// takes the angle in -180 to 179 degrees.
model::PatternTable Measured(const std::function<double(double)>& value) {
  model::PatternTable table;
  for (int d = 0; d < 360; ++d) table.push_back({double(d), value(d >= 180 ? d - 360 : d)});
  return table;
}

double Gauss(double a, double width) { return std::exp(-a * a / (width * width)); }

// A measurement with the scatter of a real range: the shape plus uniform noise.
model::PatternTable Noisy(const std::function<double(double)>& shape, double noise, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> scatter(-noise, noise);
  std::vector<double> offsets(360);
  for (double& o : offsets) o = scatter(random);
  return Measured([&](double a) { return shape(a) + offsets[static_cast<int>(a) + 180]; });
}

struct Pattern {
  const char* name;
  model::PatternTable table;
};

// Shapes that measured antennas show: beams narrow and wide, squinted and tilted, with back
// lobes and side lobes, omnidirectional ones with ripple, sectors, and noisy versions.
const std::vector<Pattern>& VariedPatterns() {
  static const std::vector<Pattern> patterns = [] {
    auto wide = [](double a) { return std::pow(std::cos(a * Pi / 360), 2); };
    auto backLobe = [](double a) {
      return std::max(Gauss(a, 35), 0.4 * Gauss(std::fabs(a) - 180, 40));
    };
    return std::vector<Pattern>{
        {"vertical_example", Resampled(window::VerticalExample)},
        {"horizontal_example", Resampled(window::HorizontalExample)},
        {"narrow", Measured([](double a) { return Gauss(a, 7); })},
        {"narrow_side_lobes", Measured([](double a) {
           return std::max(Gauss(a, 8), 0.15 * Gauss(std::fabs(a) - 25, 6));
         })},
        {"medium", Measured([](double a) { return Gauss(a, 40); })},
        {"wide", Measured(wide)},
        {"wide_floor", Measured([](double a) { return 0.3 + 0.3 * std::cos(a * Pi / 180); })},
        {"cardioid", Measured([](double a) { return 0.5 + 0.5 * std::cos(a * Pi / 180); })},
        {"back_lobe", Measured(backLobe)},
        {"front_back",
         Measured([](double a) { return std::max(Gauss(a, 30), Gauss(std::fabs(a) - 180, 30)); })},
        {"figure_eight", Measured([](double a) { return std::fabs(std::cos(a * Pi / 180)); })},
        {"squinted", Measured([](double a) { return Gauss(a - 30, 20); })},
        {"sector", Measured([](double a) { return std::fabs(a) < 60 ? 1.0 : 0.1; })},
        {"omnidirectional", Measured([](double) { return 0.97; })},
        {"omni_ripple", Measured([](double a) { return 0.85 + 0.1 * std::cos(4 * a * Pi / 180); })},
        {"low_level", Measured([](double) { return 0.05; })},
        {"noisy_wide", Noisy(wide, 0.1, 1)},
        {"noisy_back_lobe", Noisy(backLobe, 0.08, 2)},
        {"noisy_omni", Noisy([](double) { return 0.8; }, 0.15, 3)},
        {"noisy_narrow", Noisy([](double a) { return Gauss(a, 12); }, 0.05, 4)},
        {"noise_only", Noisy([](double) { return 0.3; }, 0.3, 5)},
        // Squinted beams with a back lobe or a floor: close to many codes of the "V", "W" and
        // "P" groups, so that many curves must be read; the slowest shapes found.
        {"noisy_squinted_back_lobe", Noisy(
                                         [](double a) {
                                           return std::max(Gauss(a - 24, 29),
                                                           0.36 * Gauss(std::fabs(a) - 180, 40));
                                         },
                                         0.1, 5)},
        {"squinted_floor_back_lobe", Measured([](double a) {
           return std::max(0.37, std::max(Gauss(a + 26, 52), 0.52 * Gauss(std::fabs(a) - 180, 40)));
         })},
        {"noisy_squinted_wide", Noisy([](double a) { return Gauss(a - 27, 70); }, 0.13, 6)},
        {"wide_strong_back_lobe",
         Noisy(
             [](double a) { return std::max(Gauss(a, 59), 0.55 * Gauss(std::fabs(a) - 180, 40)); },
             0.03, 7)},
    };
  }();
  return patterns;
}

// threads 0: as FindBestCode chooses (all hardware threads for the full library).
void BM_FindBestCode(benchmark::State& state, std::size_t pattern, bool frontOnly,
                     unsigned threads) {
  FullLibrary();
  const model::PatternTable& measured = VariedPatterns()[pattern].table;
  std::string found;
  for (auto _ : state) {
    found = threads == 0 ? model::FindBestCode(measured, frontOnly)
                         : model::FindBestCode(measured, frontOnly, threads);
  }
  state.SetLabel(found);
}

const bool registered = [] {
  for (std::size_t p = 0; p < VariedPatterns().size(); ++p) {
    for (bool frontOnly : {true, false}) {
      for (unsigned threads : {0u, 1u}) {
        const std::string name = std::string("BM_FindBestCode/") + VariedPatterns()[p].name +
                                 (frontOnly ? "/front" : "/all") +
                                 (threads == 1 ? "/one_thread" : "");
        benchmark::RegisterBenchmark(name.c_str(), BM_FindBestCode, p, frontOnly, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return true;
}();

// Single searches, one a repetition, to show how far apart they lie: the median, the 90th
// percentile and the worst of the repetitions (run with --benchmark_repetitions=200 or so;
// a thread that the system deschedules shows in the tail, not in the mean).
double Percentile(const std::vector<double>& samples, double share) {
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted.empty() ? 0 : sorted[at];
}

const bool registeredSingle = [] {
  const std::pair<const char*, bool> searches[] = {{"horizontal_example", false},
                                                   {"vertical_example", true},
                                                   {"noisy_squinted_back_lobe", false}};
  for (const auto& [pattern, frontOnly] : searches) {
    std::size_t p = 0;
    while (std::string(VariedPatterns()[p].name) != pattern) ++p;
    for (unsigned threads : {0u, 1u}) {
      const std::string name = std::string("BM_SingleSearch/") + pattern +
                               (frontOnly ? "/front" : "/all") +
                               (threads == 1 ? "/one_thread" : "");
      benchmark::RegisterBenchmark(name.c_str(), BM_FindBestCode, p, frontOnly, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->ComputeStatistics("p90",
                              [](const std::vector<double>& v) { return Percentile(v, 0.9); })
          ->ComputeStatistics("max", [](const std::vector<double>& v) { return Percentile(v, 1); })
          ->ReportAggregatesOnly();
    }
  }
  return true;
}();

// One pass over every value of the library, the least that reading all of it costs, on
// one thread and on all hardware threads.
void BM_StreamingPass(benchmark::State& state) {
  const model::PatternLibrary& lib = FullLibrary();
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto ranges = model::WorkerRanges(lib.patterns.size(), threads);
  std::vector<double> sums(ranges.size());
  auto pass = [&](std::size_t r) {
    // Independent sums, so that the adds keep up with memory.
    double lanes[8] = {};
    for (std::size_t i = ranges[r].first; i < ranges[r].second; ++i) {
      const double* p = lib.patterns[i].data();
      for (int j = 0; j < model::PatternSize; j += 8) {
        for (int k = 0; k < 8; ++k) lanes[k] += p[j + k];
      }
    }
    sums[r] = std::accumulate(std::begin(lanes), std::end(lanes), 0.0);
  };
  for (auto _ : state) {
    std::vector<std::thread> helpers;
    for (std::size_t r = 1; r < ranges.size(); ++r) helpers.emplace_back(pass, r);
    pass(0);
    for (std::thread& t : helpers) t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lib.patterns.size() *
                                                    sizeof(model::LibraryPattern)));
}
BENCHMARK(BM_StreamingPass)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
