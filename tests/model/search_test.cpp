#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "tests/model/flat_library.h"
#include "tests/model/search_watch.h"
#include "tests/support/plain_search.h"

namespace {

using model::FindBestCode;
using model::PatternTable;

using testing_support::Constant;

class SearchTest : public testing_support::OwnLibraryTest {
 protected:
  void Use(std::vector<std::pair<std::string, model::LibraryPattern>> entries) {
    model::library = {};
    for (auto& [code, pattern] : entries) {
      model::library.codes.push_back(code);
      model::library.patterns.push_back(pattern);
    }
  }
};

PatternTable Rows(std::vector<std::vector<double>> rows) { return rows; }

TEST_F(SearchTest, NothingToCompareGivesNotFound) {
  Use({{"000ND00", Constant(1)}});
  EXPECT_EQ(FindBestCode(Rows({}), false), "NOT_FOUND");
  EXPECT_EQ(FindBestCode(Rows({{1}, {2}, {}}), false), "NOT_FOUND");
  Use({});
  EXPECT_EQ(FindBestCode(Rows({{0, 1}}), false), "NOT_FOUND");
}

TEST_F(SearchTest, EnvelopeAllowsOneDecibelBelowTheMeasurement) {
  Use({{"LOW", Constant(0.5)}});
  EXPECT_EQ(FindBestCode(Rows({{0, 0.561}}), false), "LOW");
  EXPECT_EQ(FindBestCode(Rows({{0, 0.5611}}), false), "NOT_FOUND");
}

TEST_F(SearchTest, SmallestRmsWinsAndTiesGoToTheEarlierCode) {
  Use({{"FAR", Constant(1.0)},
       {"NEAR1", Constant(0.6)},
       {"NEAR2", Constant(0.6)},
       {"ABOVE", Constant(0.7)}});
  EXPECT_EQ(FindBestCode(Rows({{0, 0.6}}), false), "NEAR1");
  Use({{"000ND00", Constant(1)}, {"ALSO", Constant(1)}});
  EXPECT_EQ(FindBestCode(Rows({{0, 1}, {90, 1}}), false), "000ND00");
}

TEST_F(SearchTest, MeasuredValuesAreClampedToTheUnitRange) {
  Use({{"ZERO", Constant(0)}, {"ONE", Constant(1)}});
  EXPECT_EQ(FindBestCode(Rows({{0, -3}}), false), "ZERO");
  EXPECT_EQ(FindBestCode(Rows({{0, 7}}), false), "ONE");
}

// A library curve equal to the expected grid, and curves just off it on either side:
// only an exact grid gives rms 0 and wins over the earlier near miss.
void ExpectGrid(const PatternTable& measured, const model::LibraryPattern& grid,
                bool frontOnly = false) {
  model::LibraryPattern above = grid;
  for (double& v : above) v = std::min(1.0, v * 1.05 + 0.001);
  model::library = {};
  model::library.codes = {"ABOVE", "GRID"};
  model::library.patterns.push_back(above);
  model::library.patterns.push_back(grid);
  EXPECT_EQ(FindBestCode(measured, frontOnly), "GRID");
}

TEST_F(SearchTest, MeasurementIsResampledHeldFlatBelowTheFirstAngle) {
  // Two points (0, 0.5) and (90, 1): flat 0.5 up to 0, then up to 1 at 90 and back
  // towards the closing point (360, 0.5).
  model::LibraryPattern grid;
  for (int i = 0; i < 360; ++i) {
    const double a = i - 180;
    grid[i] = a <= 0 ? 0.5 : a <= 90 ? 0.5 + 0.5 * a / 90 : 1 + (0.5 - 1) * (a - 90) / 270;
  }
  EXPECT_DOUBLE_EQ(grid[180 + 45], 0.75);
  EXPECT_NEAR(grid[180 + 135], 0.916667, 1e-6);
  EXPECT_NEAR(grid[359], 0.835185, 1e-6);
  ExpectGrid(Rows({{90, 1.0}, {0, 0.5}}), grid);
}

TEST_F(SearchTest, AnglesWrapIntoMinus180To180) {
  // 540 counts as -180 and -190 as 170: a two-point measurement at those angles.
  model::LibraryPattern grid;
  for (int i = 0; i < 360; ++i) {
    const double a = i - 180;
    grid[i] = a <= 170 ? 0.2 + (0.8 - 0.2) * (a + 180) / 350 : 0.8 + (0.2 - 0.8) * (a - 170) / 10;
  }
  ExpectGrid(Rows({{-190, 0.8}, {540, 0.2}}), grid);
  ExpectGrid(Rows({{-190, 0.8}, {180, 0.2}}), grid);
}

TEST_F(SearchTest, NearDuplicateAnglesKeepTheSmallest) {
  // 10 and 10 + 5e-10 are one point (the first); 0, 0.6e-9 and 1.2e-9 keep 0 and 1.2e-9.
  model::LibraryPattern flat = Constant(0.3);
  ExpectGrid(Rows({{10 + 5e-10, 0.9}, {10, 0.3}}), flat);
  ExpectGrid(Rows({{0, 0.4}, {0.6e-9, 0.9}, {1.2e-9, 0.4}}), Constant(0.4));
}

TEST_F(SearchTest, FrontOnlyComparesMinus90To89) {
  // 0.45 from -119 to 119, 1.0 elsewhere.
  PatternTable measured;
  for (int a = -180; a < 180; ++a) measured.push_back({double(a), std::abs(a) <= 119 ? 0.45 : 1.0});
  model::LibraryPattern dip = Constant(0.45);
  for (int i = 0; i < 90; ++i) dip[i] = dip[359 - i] = 0.05;
  Use({{"DIP", dip}, {"ONE", Constant(1)}});
  EXPECT_EQ(FindBestCode(measured, true), "DIP");
  EXPECT_EQ(FindBestCode(measured, false), "ONE");
}

TEST_F(SearchTest, NonFiniteMeasuredAnglesAreIgnored) {
  Use({{"HALF", Constant(0.5)}});
  EXPECT_EQ(FindBestCode(Rows({{NAN, 1}, {INFINITY, 1}, {0, 0.5}}), false), "HALF");
}

TEST_F(SearchTest, GetPatternTablePrefersTheLibraryAndFallsBackToTheFormula) {
  model::LibraryPattern stored = Constant(0.25);
  Use({{"007EB22", stored}});
  PatternTable table = {{1, 2, 3}};
  model::GetPatternTable(table, "007EB22");
  ASSERT_EQ(table.size(), 360u);
  for (int j = 0; j < 360; ++j) {
    ASSERT_EQ(table[j], (std::vector<double>{double(j - 180), 0.25}));
  }
  for (const char* text : {"007eb22", "007EB22 ", "NOT_FOUND", "", "100PB01"}) {
    model::GetPatternTable(table, text);
    ASSERT_EQ(table.size(), 360u);
    for (int j = 0; j < 360; ++j) {
      ASSERT_EQ(table[j],
                (std::vector<double>{double(j - 180), model::PatternValue(text, j - 180)}));
    }
  }
}

TEST_F(SearchTest, LookUpTakesTheFirstEqualCodeWithOrWithoutKeys) {
  Use({{"AB", Constant(0.1)},
       {"LONGCODE1", Constant(0.2)},
       {"LONGCODE2", Constant(0.3)},
       {"007EB22", Constant(0.4)},
       {"007EB22", Constant(0.5)},
       {"", Constant(0.6)}});
  for (bool keyed : {false, true}) {
    if (keyed) model::IndexCodes(model::library);
    PatternTable table;
    const std::pair<const char*, double> cases[] = {
        {"AB", 0.1}, {"LONGCODE2", 0.3}, {"007EB22", 0.4}, {"", 0.6}};
    for (const auto& [code, value] : cases) {
      model::GetPatternTable(table, code);
      EXPECT_EQ(table[100][1], value) << code << (keyed ? " keyed" : "");
    }
    model::GetPatternTable(table, "LONGCODE3");
    EXPECT_EQ(table[100][1], model::MinLevel);
  }
}

// The scan skips curves only where the plain scan could not choose them: random libraries
// and measurements, with the curves' summaries and without.
TEST_F(SearchTest, ChoosesWhatThePlainScanChooses) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  model::library = {};
  for (int c = 0; c < 400; ++c) {
    model::LibraryPattern p;
    const double floor = c % 4 == 0 ? 0 : unit(random) * 0.9;
    const double width = 5 + unit(random) * 120;
    for (int j = 0; j < 360; ++j) {
      const double a = j - 180;
      p[j] = std::max(floor, std::exp(-a * a / (width * width)));
    }
    model::library.codes.push_back(std::to_string(c));
    model::library.patterns.push_back(p);
    model::library.summaries.push_back(model::Summarise(p));
  }
  for (int m = 0; m < 60; ++m) {
    PatternTable measured;
    const double level = unit(random) * 0.5;
    const double width = 5 + unit(random) * 150;
    for (int d = 0; d < 360; ++d) {
      const double a = d > 180 ? 360 - d : d;
      measured.push_back({double(d), level + (1 - level) * std::exp(-a * a / (width * width))});
    }
    for (bool frontOnly : {false, true}) {
      const std::string plain = testing_support::PlainSearch(measured, frontOnly);
      EXPECT_EQ(FindBestCode(measured, frontOnly), plain) << m << " " << frontOnly;
      // Blocks of one code, of a few (none on a first-look code), of more than the first
      // look's stride and of the whole library, taken by one thread or shared by several.
      for (std::size_t blockCodes : {1u, 5u, 37u, 400u}) {
        for (unsigned threads : {1u, 3u, 8u}) {
          EXPECT_EQ(FindBestCode(measured, frontOnly, threads, blockCodes), plain)
              << m << " " << frontOnly << " on " << threads << " in blocks of " << blockCodes;
        }
      }
      std::vector<model::PatternSummary> summaries = std::move(model::library.summaries);
      model::library.summaries.clear();
      EXPECT_EQ(FindBestCode(measured, frontOnly), plain) << m << " " << frontOnly;
      EXPECT_EQ(FindBestCode(measured, frontOnly, 3, 7), plain) << m << " " << frontOnly;
      model::library.summaries = std::move(summaries);
    }
  }
}

// Two curves at the same rms from a flat measurement of 0.5 whose sums of squares differ:
// the second's sum is the smaller one.
std::pair<model::LibraryPattern, model::LibraryPattern> EqualRmsUnequalSums() {
  auto sum = [](const model::LibraryPattern& p) {
    double s = 0;
    for (double v : p) s += (0.5 - v) * (0.5 - v);
    return s;
  };
  const model::LibraryPattern first = Constant(0.6);
  model::LibraryPattern second = first;
  while (true) {
    second[0] = std::nextafter(second[0], 0.0);
    if (sum(second) < sum(first)) break;
  }
  EXPECT_EQ(std::sqrt(sum(second) / 360), std::sqrt(sum(first) / 360));
  return {first, second};
}

// The answer is the earliest code of the smallest rms, also when the codes that share it
// lie in different blocks of a threaded search, or the later one is looked at first.
TEST_F(SearchTest, EqualRmsGoesToTheEarlierCodeHoweverTheLibraryIsSplit) {
  const auto [equalRms, smallerSum] = EqualRmsUnequalSums();
  struct Case {
    unsigned threads;
    std::size_t blockCodes;
    std::size_t earlier, later;  // of 40 codes
  };
  const Case cases[] = {
      {2, 20, 19, 20},    // the last code of a block and the first of the next
      {3, 14, 13, 14},    // the same, blocks of 14 codes
      {3, 14, 0, 39},     // the first and the last block
      {4, 10, 9, 10},     // blocks of 10 codes
      {1, 40, 1, 32},     // one block, the later code among those looked at first
      {1, 3, 31, 32},     // the later code looked at first, in the next block
      {8, 3, 0, 32},      // the earlier code looked at first too
      {40, 1, 5, 6},      // a block per code
      {8, 1, 1, 32},      // a block per code, shared by several threads
      {8, 1000, 30, 31},  // fewer blocks than threads
  };
  PatternTable measured;
  for (int d = 0; d < 360; ++d) measured.push_back({double(d), 0.5});
  for (const Case& c : cases) {
    for (bool sameCurve : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << c.threads << " threads, blocks of " << c.blockCodes << ", codes " << c.earlier
                   << " and " << c.later << (sameCurve ? ", same curve" : ""));
      model::library = {};
      for (std::size_t i = 0; i < 40; ++i) {
        const model::LibraryPattern p = i == c.earlier ? equalRms
                                        : i == c.later ? (sameCurve ? equalRms : smallerSum)
                                                       : Constant(0.9);
        model::library.codes.push_back(std::to_string(i));
        model::library.patterns.push_back(p);
        model::library.summaries.push_back(model::Summarise(p));
      }
      const std::string expected = std::to_string(c.earlier);
      ASSERT_EQ(testing_support::PlainSearch(measured, false), expected);
      EXPECT_EQ(FindBestCode(measured, false, c.threads, c.blockCodes), expected);
      EXPECT_EQ(FindBestCode(measured, true, c.threads, c.blockCodes), expected);
    }
  }
}

// Near zero, sums that differ give the same rms (their mean squares round to 0): an exact
// match found first must not rule out an earlier code whose rms is 0 as well.
TEST_F(SearchTest, EqualRmsNearZeroGoesToTheEarlierCode) {
  model::LibraryPattern grid = Constant(0.5);
  grid[200] = 2.2e-161;
  model::LibraryPattern almost = grid;
  almost[200] = 0;  // a sum of squares of about 5e-322, whose rms is 0
  PatternTable measured;
  for (int d = 0; d < 360; ++d) measured.push_back({double(d), grid[(d + 180) % 360]});
  for (const bool summaries : {false, true}) {
    model::library = {};
    for (std::size_t i = 0; i < 40; ++i) {
      const model::LibraryPattern p = i == 1 ? almost : i == 32 ? grid : Constant(0.9);
      model::library.codes.push_back(std::to_string(i));
      model::library.patterns.push_back(p);
      if (summaries) model::library.summaries.push_back(model::Summarise(p));
    }
    ASSERT_EQ(testing_support::PlainSearch(measured, false), "1");
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const std::size_t blockCodes : {1u, 2u, 16u, 40u}) {
        EXPECT_EQ(FindBestCode(measured, false, threads, blockCodes), "1")
            << threads << " threads, blocks of " << blockCodes
            << (summaries ? ", with summaries" : "");
      }
    }
  }
}

// Enough codes, every one of them read (no summaries), that helper threads start while
// blocks are left, in blocks so small that the threads take turns many times over:
// equal-rms pairs whose later code is looked at first (a multiple of 32), in many places.
TEST_F(SearchTest, EqualRmsGoesToTheEarlierCodeWhenManyThreadsInterleave) {
  const auto [equalRms, smallerSum] = EqualRmsUnequalSums();
  constexpr std::size_t Codes = 6000;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> level(0.62, 1.0);
  model::library = {};
  for (std::size_t i = 0; i < Codes; ++i) {
    model::library.codes.push_back(std::to_string(i));
    model::library.patterns.push_back(Constant(level(random)));
  }
  PatternTable measured;
  for (int d = 0; d < 360; ++d) measured.push_back({double(d), 0.5});
  for (const std::size_t later : {32u, 1024u, 3008u, 5984u}) {
    for (const std::size_t earlier : {std::size_t{0}, later - 1, later - 31}) {
      const model::LibraryPattern savedEarlier = model::library.patterns[earlier];
      const model::LibraryPattern savedLater = model::library.patterns[later];
      model::library.patterns[earlier] = equalRms;
      model::library.patterns[later] = smallerSum;
      for (const std::size_t blockCodes : {1u, 3u, 64u}) {
        EXPECT_EQ(FindBestCode(measured, false, 8, blockCodes), std::to_string(earlier))
            << "codes " << earlier << " and " << later << ", blocks of " << blockCodes;
      }
      model::library.patterns[earlier] = savedEarlier;
      model::library.patterns[later] = savedLater;
    }
  }
}

// The threads of this process, as the system numbers them.
std::set<pid_t> ThreadsOfThisProcess() {
  std::set<pid_t> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return threads;
}

// The threads of this process once those joined have left it: the system lists a thread a
// moment longer than join waits for it.
std::set<pid_t> ThreadsOfThisProcessOnceJoinedLeft(const std::set<pid_t>& expected) {
  std::set<pid_t> threads = ThreadsOfThisProcess();
  for (int tries = 0; threads != expected && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threads = ThreadsOfThisProcess();
  }
  return threads;
}

// Holds each caller at its tasks until a helper has taken a task: the search offered last
// keeps its offer until its caller is done, so helpers come to one of the two searches.
bool UntilAHelperJoins(const testing_support::SearchSteps& steps,
                       const testing_support::SearchStepSeen& step) {
  if (step.kind != model::SearchStep::Task) return false;
  const std::set<pid_t> callers =
      testing_support::ThreadsThatMade(model::SearchStep::Offered, steps);
  if (callers.count(step.thread) == 0) return false;
  for (const testing_support::SearchStepSeen& s : steps) {
    if (s.kind == model::SearchStep::Task && callers.count(s.thread) == 0) return false;
  }
  return true;
}

// Searches on several threads reuse the helpers that the first one started, which take
// their tasks, also when two searches run side by side, and each gets its own answer.
TEST_F(SearchTest, SearchesShareKeptHelperThreadsAndRunSideBySide) {
  testing_support::UseFlatLibrary(6000);
  const PatternTable low = testing_support::Flat(0.4), high = testing_support::Flat(0.8);
  const std::string lowAnswer = testing_support::PlainSearch(low, false);
  const std::string highAnswer = testing_support::PlainSearch(high, false);
  ASSERT_NE(lowAnswer, highAnswer);

  ASSERT_EQ(FindBestCode(low, false, 8, 16), lowAnswer);
  const std::set<pid_t> threads = ThreadsOfThisProcess();
  testing_support::SearchWatch watch(UntilAHelperJoins);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    watch.Clear();
    std::string sideAnswer;
    pid_t sideThread = 0;
    std::thread side([&] {
      sideThread = ::gettid();
      sideAnswer = FindBestCode(high, false, 8, 16);
    });
    EXPECT_EQ(FindBestCode(low, false, 8, 16), lowAnswer);
    side.join();
    EXPECT_EQ(sideAnswer, highAnswer);
    std::set<pid_t> helpers = watch.TaskThreads();
    helpers.erase(::gettid());
    helpers.erase(sideThread);
    EXPECT_FALSE(helpers.empty());
    for (const pid_t helper : helpers) EXPECT_EQ(threads.count(helper), 1u) << helper;
    ASSERT_FALSE(watch.HangGuardPassed()) << "a thread waited in vain for a helper";
  }
  EXPECT_EQ(ThreadsOfThisProcessOnceJoinedLeft(threads), threads);
}

TEST(SearchThreadCount, AllUsableCpusOnlyForALibraryWorthSplitting) {
  struct Case {
    unsigned reported;
    std::size_t codes;
    unsigned threads;
  };
  const Case cases[] = {
      {8, 336951, 8}, {1, 336951, 1}, {0, 336951, 4}, {64, 336951, 41},
      {8, 0, 1},      {8, 1000, 1},   {8, 16383, 1},  {8, 16384, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::SearchThreadCount(c.reported, c.codes), c.threads)
        << c.reported << " reported, " << c.codes << " codes";
  }
}

TEST(UsableCpus, TheAllowedCpusElseTheHardwareThreadsElseFour) {
  EXPECT_EQ(model::UsableCpus(3, 8), 3u);
  EXPECT_EQ(model::UsableCpus(1, 0), 1u);
  EXPECT_EQ(model::UsableCpus(0, 8), 8u);
  EXPECT_EQ(model::UsableCpus(0, 0), 4u);
}

// A thread confined to some of the CPUs (as taskset or a container's CPU set confines a
// process) counts those only; on a thread of its own, so that the test's stays as it is.
TEST(UsableCpus, CountsTheCpusThatTheThreadMayRunOn) {
  std::thread([] {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    EXPECT_EQ(model::AllowedCpus(), cpus.size());
    for (const std::size_t confined : {std::size_t{1}, std::size_t{2}, cpus.size() - 1}) {
      if (confined < 1 || confined > cpus.size()) continue;
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < confined; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(model::AllowedCpus(), confined);
      EXPECT_EQ(model::UsableCpus(), confined);
    }
  }).join();
}

// A curve ruled out late must not lead the scan to rule out a better one by angles counted
// twice: the third curve is the closest over the front half.
TEST_F(SearchTest, ACurveRuledOutAtTheEndOfTheFrontHalfMisleadsNothing) {
  model::LibraryPattern high = Constant(0.5);
  for (int j = 258; j < 270; ++j) high[j] = 0.9;
  model::LibraryPattern closest = Constant(0.5);
  for (int j = 262; j < 266; ++j) closest[j] = 1.0;
  Use({{"EVEN", Constant(0.6)}, {"HIGH", high}, {"CLOSEST", closest}});
  PatternTable measured;
  for (int d = 0; d < 360; ++d) measured.push_back({double(d), 0.5});
  EXPECT_EQ(FindBestCode(measured, true), "CLOSEST");
}

}  // namespace
