// Checks of the full 336,951-code library: generation, its cache file and the search.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "model/model.h"
#include "tests/support/child_process.h"
#include "tests/support/crowded_address_space.h"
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

// A cache file of `count` records of zeros, a valid layout, that takes no room on the disk.
void WriteSparseCacheFile(std::uint64_t count) {
  {
    std::ofstream file("Qivpatterns.bin", std::ios::binary);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(count >> (8 * i));
    file.write(reinterpret_cast<const char*>(bytes), 8);
  }
  std::filesystem::resize_file("Qivpatterns.bin", 8 + count * 735);
}

const char* const RegenerationLog =
    "Failed to load Qivpatterns.bin, regenerating...\n"
    "Generating Qiv library in MATLAB-compatible format...\n"
    "Total antennas: 336951\n"
    "Saved 336951 patterns to Qivpatterns.bin (half-precision)\n";

// In a child process: what loading the cache file alone throws, then what start-up writes.
std::string RefusalThenStart() {
  std::string refusal = "loaded";
  try {
    model::PatternLibrary lib;
    model::LoadPatternLibrary("Qivpatterns.bin", lib);
  } catch (const std::length_error& e) {
    refusal = e.what();
  }
  const testing_support::InitLog log = RunInit();
  return refusal + "\n" + log.out + (log.err.empty() ? "" : "standard error: " + log.err);
}

// What RefusalThenStart gives for a file of `count` records beyond `bound`.
std::string RefusedAndRegenerated(std::uint64_t count, const std::string& bound) {
  return "A library of " + std::to_string(count) + " patterns, " +
         std::to_string(model::LibraryBytesPerEntry) + " bytes each, does not fit in " + bound +
         "\n" + RegenerationLog;
}

// A cache file whose count its size does hold, for a library beyond the machine's memory
// (sparse, so it takes no room on the disk): loading it would have the system kill the
// program at every start. Start-up reports it and regenerates. In a child process whose
// address space has 4 GiB left, which the generation fits in, so that a failure cannot eat
// the machine; the cap stands above the machine's memory, which is what refuses the file.
TEST_F(FullLibrary, ACacheFileTooLargeForMemoryRegeneratesWithTheReloadLine) {
  const std::uint64_t memoryBytes = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const model::MemoryBound outside = model::SmallestMemoryBound(model::SystemMemorySources());
  if (outside.bytes < memoryBytes) {
    GTEST_SKIP() << model::Describe(outside) << " bound below the machine's memory";
  }
  const std::uint64_t count = memoryBytes / model::LibraryBytesPerEntry + 1;
  WriteSparseCacheFile(count);

  const auto outcome = testing_support::RunInChild(
      [&] {
        const testing_support::CrowdedAddressSpace crowded(memoryBytes + (rlim_t{1} << 30),
                                                           rlim_t{4} << 30);
        return RefusalThenStart();
      },
      "stderr.txt");
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
  EXPECT_EQ(outcome.result,
            RefusedAndRegenerated(
                count, "the machine's " + std::to_string(memoryBytes) + " bytes of memory"));
  EXPECT_EQ(outcome.stderrText, "");
  EXPECT_EQ(std::filesystem::file_size("Qivpatterns.bin"), FullCacheBytes);
}

// Writes text to a file of the kernel's (a cgroup's), where a refusal shows in write itself.
bool WriteTo(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// A memory cgroup of the test's own, limited to `bytes`, below the process's own so that
// every limit above still holds; removed when the object goes. Where the system lets the test
// make none, made() is false and why() says what stopped it.
class TestCgroup {
 public:
  explicit TestCgroup(std::uint64_t bytes) {
    const std::string own = "qiv-test-" + std::to_string(::getpid());
    for (const model::MemoryCgroup& parent : model::OwnMemoryCgroups("/")) {
      const std::filesystem::path folder = parent.folder / own;
      std::error_code ec;
      if (!std::filesystem::create_directory(folder, ec)) {
        why_ += "cannot make " + folder.string() + " (" + ec.message() + "); ";
        continue;
      }
      if (WriteTo(folder / (parent.unified ? "memory.max" : "memory.limit_in_bytes"),
                  std::to_string(bytes))) {
        folder_ = folder;
        name_ = (parent.name == "/" ? "" : parent.name) + "/" + own;
        return;
      }
      why_ += "cannot limit the memory of " + folder.string() + "; ";
      ::rmdir(folder.c_str());
    }
    if (why_.empty()) why_ = "no memory cgroup hierarchy shows this process's cgroup";
  }
  ~TestCgroup() {
    if (made()) ::rmdir(folder_.c_str());
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool made() const { return !folder_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  // Moves the calling process into the cgroup.
  bool Enter() const { return WriteTo(folder_ / "cgroup.procs", std::to_string(::getpid())); }

 private:
  std::filesystem::path folder_;
  std::string name_;
  std::string why_;
};

// As in a container or a desktop session's slice of 3 GiB on a larger machine: a sparse cache
// file promising two million patterns (1.46 GB apparent, a library of 5.9 GB) passes the
// machine's memory, and loading it would have the cgroup's limit kill the program at every
// start. The cgroup's bound refuses it, and start-up regenerates within the limit.
TEST_F(FullLibrary, ACacheFileTooLargeForTheMemoryCgroupRegeneratesWithTheReloadLine) {
  constexpr std::uint64_t CgroupBytes = std::uint64_t{3} << 30;
  constexpr std::uint64_t count = 2000000;
  const model::MemoryBound outside = model::SmallestMemoryBound(model::SystemMemorySources());
  if (outside.bytes / model::LibraryBytesPerEntry < count) {
    GTEST_SKIP() << model::Describe(outside) << " refuse the file already";
  }
  const TestCgroup cgroup(CgroupBytes);
  if (!cgroup.made()) GTEST_SKIP() << "no memory cgroup can be made here: " << cgroup.why();
  WriteSparseCacheFile(count);

  const auto outcome = testing_support::RunInChild(
      [&]() -> std::string {
        if (!cgroup.Enter()) return std::string("cannot enter the cgroup");
        return RefusalThenStart();
      },
      "stderr.txt");
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
      << "status " << outcome.status << (WIFSIGNALED(outcome.status) ? ": killed" : "");
  EXPECT_EQ(outcome.result,
            RefusedAndRegenerated(count, "the 3221225472 bytes of memory that the memory cgroup " +
                                             cgroup.name() + " allows"));
  EXPECT_EQ(outcome.stderrText, "");
  EXPECT_EQ(std::filesystem::file_size("Qivpatterns.bin"), FullCacheBytes);
}

}  // namespace
