#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "tests/support/init_log.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"

namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(WorkerRanges, ChunksOfCeilCountOverThreads) {
  EXPECT_EQ(model::WorkerCount(0, 336951), 4u);
  EXPECT_EQ(model::WorkerCount(8, 336951), 8u);
  EXPECT_EQ(model::WorkerCount(8, 3), 3u);
  EXPECT_EQ(model::WorkerCount(1, 336951), 1u);

  const Ranges four = model::WorkerRanges(336951, 4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0], std::make_pair(std::size_t{0}, std::size_t{84238}));
  EXPECT_EQ(four[3].second - four[3].first, 84237u);
  const Ranges eight = model::WorkerRanges(336951, 8);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[0].second, 42119u);
  EXPECT_EQ(eight[7].second - eight[7].first, 42118u);
  EXPECT_EQ(eight[7].second, 336951u);
  // The chunk rule stops at the first chunk that would start at or beyond the count.
  EXPECT_EQ(model::WorkerRanges(10, 6), (Ranges{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}));
  EXPECT_EQ(model::WorkerRanges(3, 3), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(model::WorkerRanges(1, 1), (Ranges{{0, 1}}));
}

// Library curves at a few angles, as the curve formulas and the combined attenuation give
// them: index j stands for j - 180 degrees.
TEST(ComputeLibraryPattern, ValuesAtChosenAngles) {
  const double pi = 3.141592653589793;
  // "100P": a width of 10 degrees, where the curve is 10^-0.1505; elsewhere cos(a)^n.
  const double n = -0.1505 / std::log10(std::cos(10 * pi / 180));
  struct Case {
    const char* code;
    int j;
    double value;
  };
  const Case cases[] = {
      // The tilt letter "B" turns the main direction to -1 degree; the curve at the turned
      // angle, over the back level 0.04 that the suffix sets.
      {"100PB04", 179, 1.0},
      {"100PB04", 189, std::pow(10.0, -0.1505)},
      {"100PB04", 169, std::pow(10.0, -0.1505)},
      {"100PB04", 200, std::pow(std::cos(21 * pi / 180), n)},
      {"100PB04", 0, std::pow(std::cos(pi / 180), n)},  // straight back reads elevation 0
      {"100PB04", 270, 0.04},
      {"100PB04", 90, 0.04},
      {"100PC00", 178, 1.0},
      {"100PA00", 180, 1.0},
      {"100PA00", 270, 0.01},  // no floor: the attenuation's lowest level
      // Every other code is its curve formula.
      {"030EA20", 180, 1.0},
      {"030EA20", 210, 1 / std::sqrt(2.0)},
      {"030EA20", 150, 1 / std::sqrt(2.0)},
      {"030EA20", 300, 0.2},
      {"030EA20", 0, 0.2},
      {"025CB00", 240, 0.25},
      {"025CB00", 300, 1.0},
  };
  model::LibraryPattern out;
  for (const Case& c : cases) {
    model::ComputeLibraryPattern(c.code, out);
    EXPECT_NEAR(out[c.j], c.value, 1e-12) << c.code << " at " << c.j - 180;
  }
  model::ComputeLibraryPattern("000ND00", out);
  for (double v : out) ASSERT_EQ(v, 1.0);
}

// Codes of every kind, in runs that share a prefix (as the library has them) and alone.
std::vector<std::string> MixedCodes() {
  std::vector<std::string> codes = {"000ND00", "XXXXXXX", "100TA00", "000PA00", "short"};
  // Neighbours that differ in one character only (the fifth, or the first) must not share
  // a computation.
  for (const char* prefix :
       {"001EA", "065EA", "045EB", "045EC", "096EC", "033DE", "120LA", "050CA", "050CB",
        "100CB", "007CC", "000KA", "100KA", "995VI", "000VA", "555WB", "040WC", "040WD",
        "140WD", "010PA", "890PZ", "450PM", "100PA", "100PB", "200PB", "066EA", "000EA"}) {
    for (int s = 0; s <= 98; s += 7) {
      codes.push_back(std::string(prefix) + char('0' + s / 10) + char('0' + s % 10));
    }
  }
  return codes;
}

TEST(GenerateLibrary, BitIdenticalToThePerCodeComputationOnAnyThreadCount) {
  const std::vector<std::string> codes = MixedCodes();
  for (unsigned threads : {1u, 3u, 8u}) {
    model::PatternLibrary lib;
    model::GenerateLibrary(codes, lib, threads);
    ASSERT_EQ(lib.codes, codes);
    ASSERT_EQ(lib.patterns.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      model::LibraryPattern expected;
      model::ComputeLibraryPattern(codes[i], expected);
      for (int j = 0; j < 360; ++j) {
        ASSERT_EQ(lib.patterns[i][j], expected[j]) << codes[i] << " at " << j - 180;
      }
    }
  }
}

// Runs InitPatternLibrary in a fresh temporary folder and captures its log.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::move(model::library);
    model::library = {};
  }
  void TearDown() override { model::library = std::move(saved_); }
  std::string Init(std::string* err = nullptr) {
    const testing_support::InitLog log = testing_support::RunInit();
    if (err != nullptr) *err = log.err;
    return log.out;
  }

 private:
  model::PatternLibrary saved_;
  testing_support::TemporaryFolder folder_;
  testing_support::CurrentFolder current_{folder_.path()};
};

TEST_F(InitTest, LoadsACompleteCacheFileWhateverItHolds) {
  model::PatternLibrary small;
  small.codes = {"ABC", "000ND00"};
  small.patterns.resize(2);
  small.patterns[0].fill(0.5);
  small.patterns[1].fill(1.0);
  model::SavePatternLibrary("Qivpatterns.bin", small);
  EXPECT_EQ(Init(), "Loaded 2 patterns from Qivpatterns.bin (half-precision)\n");
  EXPECT_EQ(model::library.codes, small.codes);
  EXPECT_EQ(model::library.patterns[0][17], 0.5);
}

TEST_F(InitTest, ACountOfZeroLoadsAnEmptyLibrary) {
  std::ofstream("Qivpatterns.bin", std::ios::binary).write("\0\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(Init(), "Loaded 0 patterns from Qivpatterns.bin (half-precision)\n");
  EXPECT_TRUE(model::library.codes.empty());
}

TEST_F(InitTest, RunningOutOfMemoryWhileGeneratingLeavesAnEmptyLibraryAndSaysSo) {
  if (testing_support::SanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the address space cannot be capped";
  }
  std::string err;
  std::string out;
  {
    testing_support::ScopedLimit capped(RLIMIT_AS, rlim_t{512} << 20);  // half what it needs
    out = Init(&err);
  }
  EXPECT_EQ(out,
            "Generating Qiv library in MATLAB-compatible format...\n"
            "Total antennas: 336951\n");
  EXPECT_EQ(err.rfind("ERROR: Failed to generate the pattern library: ", 0), 0u) << err;
  EXPECT_TRUE(model::library.codes.empty());
  EXPECT_TRUE(model::library.patterns.empty());
  EXPECT_FALSE(std::filesystem::exists("Qivpatterns.bin"));
}

}  // namespace
