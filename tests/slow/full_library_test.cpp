// Checks of the full 336,951-code library: generation, its cache file and the search.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "model/model.h"
#include "tests/support/child_process.h"
#include "tests/support/init_log.h"
#include "tests/support/plain_search.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "window/pattern_text.h"

namespace {

constexpr std::uintmax_t FullCacheBytes = 247658993;

using testing_support::RunInit;

// Each test starts in an empty temporary folder with an empty library.
class FullLibrary : public ::testing::Test {
 protected:
  void SetUp() override { model::library = {}; }
  void TearDown() override { model::library = {}; }

 private:
  testing_support::TemporaryFolder folder_;
  testing_support::CurrentFolder current_{folder_.path()};
};

TEST_F(FullLibrary, FirstStartGeneratesAndSavesSecondStartLoads) {
  EXPECT_EQ(RunInit().out,
            "Generating Qiv library in MATLAB-compatible format...\n"
            "Total antennas: 336951\n"
            "Saved 336951 patterns to Qivpatterns.bin (half-precision)\n");
  EXPECT_EQ(std::filesystem::file_size("Qivpatterns.bin"), FullCacheBytes);
  ASSERT_EQ(model::library.codes, model::EnumerateCodes());
  for (double v : model::library.patterns[0]) ASSERT_EQ(v, 1.0);

  const model::PatternLibrary generated = std::move(model::library);
  model::library = {};
  EXPECT_EQ(RunInit().out, "Loaded 336951 patterns from Qivpatterns.bin (half-precision)\n");
  ASSERT_EQ(model::library.codes, generated.codes);
  for (std::size_t i = 0; i < generated.codes.size(); ++i) {
    for (int j = 0; j < model::PatternSize; ++j) {
      const double v = generated.patterns[i][j];
      ASSERT_EQ(model::library.patterns[i][j],
                model::HalfToFloat(model::FloatToHalf(static_cast<float>(v))))
          << generated.codes[i] << " at " << j - 180;
    }
  }
}

// The shared per-prefix computation must give every value exactly as the per-code formulas.
TEST_F(FullLibrary, GenerationIsBitIdenticalToTheFormulasOnAnyThreadCount) {
  const std::vector<std::string> codes = model::EnumerateCodes();
  model::PatternLibrary one;
  model::GenerateLibrary(codes, one, 1);
  model::GenerateLibrary(codes, model::library, 8);
  ASSERT_EQ(one.codes, model::library.codes);

  const auto ranges = model::WorkerRanges(codes.size(), 8);
  std::vector<std::string> failures(ranges.size());
  std::vector<std::thread> checkers;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    checkers.emplace_back([&, r] {
      model::LibraryPattern expected;
      for (std::size_t i = ranges[r].first; i < ranges[r].second && failures[r].empty(); ++i) {
        model::ComputeLibraryPattern(codes[i], expected);
        for (int j = 0; j < model::PatternSize; ++j) {
          if (expected[j] != model::library.patterns[i][j] || expected[j] != one.patterns[i][j]) {
            failures[r] = codes[i] + " differs at " + std::to_string(j - 180);
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : checkers) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

model::PatternTable Resampled(std::string_view text) {
  model::PatternTable table = window::ParsePatternLines(text);
  window::ResampleTo360(table);
  return table;
}

TEST_F(FullLibrary, ExamplePatternsFindTheirCodes) {
  model::GenerateLibrary(model::EnumerateCodes(), model::library, 8);
  EXPECT_EQ(model::FindBestCode(Resampled(window::VerticalExample), true), "008EA18");
  EXPECT_EQ(model::FindBestCode(Resampled(window::HorizontalExample), false), "036EA08");
}

// Measurements at whole degrees 0 to 359 of various shapes and levels.
std::vector<model::PatternTable> VariedMeasurements() {
  std::vector<model::PatternTable> tables = {Resampled(window::VerticalExample),
                                             Resampled(window::HorizontalExample)};
  auto add = [&](auto value) {
    model::PatternTable t;
    for (int d = 0; d < 360; ++d) {
      const double a = d > 180 ? 360 - d : d;
      t.push_back({double(d), value(a)});
    }
    tables.push_back(t);
  };
  add([](double a) { return std::exp(-a * a / 50); });
  add([](double a) { return 0.3 + 0.3 * std::cos(a * 3.14159 / 180); });
  add([](double a) { return 0.05 + 0.05 * std::cos(a * 3.14159 / 180); });
  add([](double) { return 0.97; });
  add([](double) { return 0.0; });
  add([](double) { return 0.5; });
  add([](double a) { return a < 40 ? 1.0 : a < 120 ? 0.3 : 0.6; });
  add([](double a) { return 0.2 + 0.8 * std::pow(std::cos(a * 3.14159 / 360), 8); });
  // A beam squinted to 24 degrees, with a back lobe and ripple: close to many curves of the
  // "V" and "P" groups, so that the scan reads many of them.
  model::PatternTable squinted;
  for (int d = 0; d < 360; ++d) {
    const double a = d >= 180 ? d - 360 : d;
    const double beam = std::exp(-(a - 24) * (a - 24) / (29.0 * 29.0));
    const double back = 0.36 * std::exp(-(std::fabs(a) - 180) * (std::fabs(a) - 180) / 1600);
    squinted.push_back({double(d), std::max(beam, back) + 0.1 * std::sin(d * 7.3)});
  }
  tables.push_back(squinted);
  return tables;
}

void ExpectPlainResults() {
  for (const model::PatternTable& measured : VariedMeasurements()) {
    for (bool frontOnly : {false, true}) {
      const std::string plain = testing_support::PlainSearch(measured, frontOnly);
      // On the usable CPUs, on the calling thread alone, on three threads, and on eight
      // threads taking blocks of 37 codes, whose bounds fall anywhere among the first looks.
      const std::pair<unsigned, std::size_t> splits[] = {{0, model::SearchBlockCodes},
                                                         {1, model::SearchBlockCodes},
                                                         {3, model::SearchBlockCodes},
                                                         {8, 37}};
      for (const auto& [threads, blockCodes] : splits) {
        EXPECT_EQ(threads == 0 ? model::FindBestCode(measured, frontOnly)
                               : model::FindBestCode(measured, frontOnly, threads, blockCodes),
                  plain)
            << "front only: " << frontOnly << ", value at 0: " << measured[0][1]
            << ", at 90: " << measured[90][1] << ", threads: " << threads << ", blocks of "
            << blockCodes;
      }
    }
  }
}

// The search skips curves only where the plain scan could not choose them: the same code
// over the generated library and over the half-precision copy loaded from the cache.
TEST_F(FullLibrary, SearchChoosesWhatThePlainScanChooses) {
  model::GenerateLibrary(model::EnumerateCodes(), model::library, 8);
  ExpectPlainResults();
  model::SavePatternLibrary("Qivpatterns.bin", model::library);
  model::library = {};
  ASSERT_TRUE(model::LoadPatternLibrary("Qivpatterns.bin", model::library));
  ExpectPlainResults();
}

TEST_F(FullLibrary, ADirectoryOfTheCacheNameIsReportedAndTheLibraryStillServes) {
  std::filesystem::create_directory("Qivpatterns.bin");
  const testing_support::InitLog log = RunInit();
  EXPECT_EQ(log.out,
            "Generating Qiv library in MATLAB-compatible format...\n"
            "Total antennas: 336951\n");
  EXPECT_EQ(log.err, "ERROR: Failed to save Qivpatterns.bin: Cannot open file for writing\n");
  EXPECT_EQ(model::library.codes.size(), 336951u);
  EXPECT_TRUE(std::filesystem::is_directory("Qivpatterns.bin"));
}

TEST_F(FullLibrary, AnAbsurdCountRegeneratesWithoutTheReloadLine) {
  std::ofstream file("Qivpatterns.bin", std::ios::binary);
  const unsigned char count[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  file.write(reinterpret_cast<const char*>(count), 8);
  file.close();
  EXPECT_EQ(RunInit().out,
            "Generating Qiv library in MATLAB-compatible format...\n"
            "Total antennas: 336951\n"
            "Saved 336951 patterns to Qivpatterns.bin (half-precision)\n");
  EXPECT_EQ(std::filesystem::file_size("Qivpatterns.bin"), FullCacheBytes);
}

// A cache file whose count its size does hold, for a library beyond the machine's memory
// (sparse, so it takes no room on the disk): loading it would have the system kill the
// program at every start. Start-up reports it and regenerates. In a child process, under an
// address-space cap that the generation fits in, so that a failure cannot eat the machine.
TEST_F(FullLibrary, ACacheFileTooLargeForMemoryRegeneratesWithTheReloadLine) {
  const std::uint64_t memoryBytes = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t count = memoryBytes / model::LibraryBytesPerEntry + 1;
  {
    std::ofstream file("Qivpatterns.bin", std::ios::binary);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(count >> (8 * i));
    file.write(reinterpret_cast<const char*>(bytes), 8);
  }
  std::filesystem::resize_file("Qivpatterns.bin", 8 + count * 735);

  const auto outcome = testing_support::RunInChild(
      [] {
        testing_support::ScopedLimit capped(RLIMIT_AS, rlim_t{4} << 30);
        const testing_support::InitLog log = RunInit();
        return log.out + (log.err.empty() ? "" : "standard error: " + log.err);
      },
      "stderr.txt");
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
  EXPECT_EQ(outcome.result,
            "Failed to load Qivpatterns.bin, regenerating...\n"
            "Generating Qiv library in MATLAB-compatible format...\n"
            "Total antennas: 336951\n"
            "Saved 336951 patterns to Qivpatterns.bin (half-precision)\n");
  EXPECT_EQ(outcome.stderrText, "");
  EXPECT_EQ(std::filesystem::file_size("Qivpatterns.bin"), FullCacheBytes);
}

}  // namespace
