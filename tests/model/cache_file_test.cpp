#include "model/cache_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/half.h"
#include "model/memory_limits.h"
#include "tests/support/child_process.h"
#include "tests/support/crowded_address_space.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using model::LoadPatternLibrary;
using model::PatternLibrary;
using model::PatternSize;
using model::SavePatternLibrary;
using model::SaveTemporary;

constexpr std::size_t ValueBytes = 2 * PatternSize;

// A folder of its own per test, removed afterwards.
class CacheFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "Qivpatterns.bin") const {
    return folder_.PathOf(name);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  testing_support::TemporaryFolder folder_{"qiv-library-test"};
};

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AppendU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
}

std::uint64_t U64At(const Bytes& bytes, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | bytes[offset + static_cast<std::size_t>(i)];
  }
  return v;
}

// A record as the file holds it, every value the same binary16 pattern.
void AppendRecord(Bytes& out, const std::string& code, std::uint16_t half) {
  AppendU64(out, code.size());
  out.insert(out.end(), code.begin(), code.end());
  for (int j = 0; j < PatternSize; ++j) {
    out.push_back(static_cast<unsigned char>(half & 0xFF));
    out.push_back(static_cast<unsigned char>(half >> 8));
  }
}

// Three records of seven-character codes, as a generated file would hold them.
Bytes ThreeRecordFile() {
  Bytes bytes;
  AppendU64(bytes, 3);
  AppendRecord(bytes, "000ND00", 0x3C00);
  AppendRecord(bytes, "001EA00", 0x3800);
  AppendRecord(bytes, "002EA00", 0x3400);
  return bytes;
}

// A library that a failed load must leave as it was.
PatternLibrary Sentinel() {
  PatternLibrary lib;
  lib.codes = {"KEEPME1"};
  lib.patterns.resize(1);
  lib.patterns[0].fill(0.25);
  return lib;
}

void ExpectSentinel(const PatternLibrary& lib) {
  ASSERT_EQ(lib.codes, std::vector<std::string>{"KEEPME1"});
  ASSERT_EQ(lib.patterns.size(), 1u);
  EXPECT_EQ(lib.patterns[0][0], 0.25);
  EXPECT_EQ(lib.patterns[0][PatternSize - 1], 0.25);
}

// What a value is expected to come back as: narrowed to float, truncated to binary16.
std::uint64_t StoredBits(double v) {
  return std::bit_cast<std::uint64_t>(
      static_cast<double>(model::HalfToFloat(model::FloatToHalf(static_cast<float>(v)))));
}

PatternLibrary SmoothLibrary(std::size_t count) {
  PatternLibrary lib;
  lib.codes.resize(count);
  lib.patterns.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    lib.codes[i] = std::to_string(1000000 + i).substr(1) + "E";  // seven characters
    for (int j = 0; j < PatternSize; ++j) {
      lib.patterns[i][j] = 0.5 + 0.5 * std::cos(0.001 * static_cast<double>(i) + 0.017 * j);
    }
  }
  return lib;
}

void ExpectLoadedAsStored(const PatternLibrary& saved, const PatternLibrary& loaded) {
  ASSERT_EQ(loaded.codes, saved.codes);
  ASSERT_EQ(loaded.patterns.size(), saved.codes.size());
  for (std::size_t i = 0; i < saved.codes.size(); ++i) {
    for (int j = 0; j < PatternSize; ++j) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(loaded.patterns[i][j]),
                StoredBits(saved.patterns[i][j]))
          << "entry " << i << " value " << j << " saved " << saved.patterns[i][j];
    }
  }
}

TEST_F(CacheFileTest, LoadGivesBackEveryValueAsItsHalfPrecisionTruncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {1.0,
                             0.9999,
                             0.5,
                             1e-10,
                             0.00001,
                             -0.0,
                             65535.0,
                             65536.0,
                             1e300,
                             inf,
                             -inf,
                             -0.3,
                             1e-45,
                             std::ldexp(1.5, -24),
                             std::numeric_limits<double>::quiet_NaN()};
  PatternLibrary lib;
  // Codes of any length and content come back unchanged, duplicates and all.
  lib.codes = {"000ND00", "", "X", std::string("a\0b\xff\n", 5), std::string(300, 'Q'), "000ND00"};
  lib.patterns.resize(lib.codes.size());
  for (std::size_t i = 0; i < lib.codes.size(); ++i) {
    for (int j = 0; j < PatternSize; ++j) {
      lib.patterns[i][j] = (i + j) % 3 == 0 ? specials[(i + j) % std::size(specials)]
                                            : std::sin(0.01 * j + static_cast<double>(i));
    }
  }
  SavePatternLibrary(Path(), lib);

  PatternLibrary loaded = Sentinel();
  ASSERT_TRUE(LoadPatternLibrary(Path(), loaded));
  ExpectLoadedAsStored(lib, loaded);
  EXPECT_EQ(Entries(), std::vector<std::string>{"Qivpatterns.bin"});  // no temporary left
}

TEST_F(CacheFileTest, LargeLibrarySpanningManyBlocksRoundTrips) {
  // Enough records for several read blocks and helper threads, with a code longer than a
  // block in the middle, so that records straddle block boundaries in every way.
  PatternLibrary lib = SmoothLibrary(30000);
  lib.codes[12345] = std::string(9u << 20, 'L');
  SavePatternLibrary(Path(), lib);
  EXPECT_EQ(fs::file_size(Path()), 8 + 30000 * 735 + (9u << 20) - 7);

  PatternLibrary loaded;
  ASSERT_TRUE(LoadPatternLibrary(Path(), loaded));
  ExpectLoadedAsStored(lib, loaded);
}

TEST_F(CacheFileTest, FileLayoutIsCountThenLengthCodeAndValuesPerRecord) {
  PatternLibrary lib;
  lib.codes = {"001EA00", "AB"};
  lib.patterns.resize(2);
  lib.patterns[0].fill(1.0);
  lib.patterns[1].fill(0.5);
  lib.patterns[1][PatternSize - 1] = 0.9999;
  SavePatternLibrary(Path(), lib);

  const Bytes bytes = ReadBytes(Path());
  ASSERT_EQ(bytes.size(), 8u + 735u + 730u);
  EXPECT_EQ(U64At(bytes, 0), 2u);
  EXPECT_EQ(U64At(bytes, 8), 7u);
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 23), "001EA00");
  EXPECT_EQ(bytes[23], 0x00);  // 1.0 = 0x3C00, little-endian
  EXPECT_EQ(bytes[24], 0x3C);
  EXPECT_EQ(U64At(bytes, 8 + 735), 2u);
  EXPECT_EQ(std::string(bytes.begin() + 751, bytes.begin() + 753), "AB");
  EXPECT_EQ(bytes[753], 0x00);  // 0.5 = 0x3800
  EXPECT_EQ(bytes[754], 0x38);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);  // 0.9999 truncated to 0x3BFF
  EXPECT_EQ(bytes[bytes.size() - 1], 0x3B);
}

// Both ways of writing the file before it takes its name.
constexpr SaveTemporary BothTemporaries[] = {SaveTemporary::Unnamed, SaveTemporary::Named};

const char* Describe(SaveTemporary temporary) {
  return temporary == SaveTemporary::Unnamed ? "unnamed temporary" : "named temporary";
}

TEST_F(CacheFileTest, SaveCreatesOrReplacesTheFileAndLeavesNothingElse) {
  for (SaveTemporary temporary : BothTemporaries) {
    SCOPED_TRACE(Describe(temporary));
    fs::remove(Path());
    SavePatternLibrary(Path(), SmoothLibrary(5), temporary);
    EXPECT_EQ(fs::file_size(Path()), 8u + 5 * 735u);
    const PatternLibrary smaller = SmoothLibrary(2);
    SavePatternLibrary(Path(), smaller, temporary);
    EXPECT_EQ(fs::file_size(Path()), 8u + 2 * 735u);
    PatternLibrary loaded;
    ASSERT_TRUE(LoadPatternLibrary(Path(), loaded));
    ExpectLoadedAsStored(smaller, loaded);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Qivpatterns.bin"});
    // The same permissions as any file the process creates (the umask applies).
    WriteBytes(Path("plain"), {1});
    EXPECT_EQ(fs::status(Path()).permissions(), fs::status(Path("plain")).permissions());
    fs::remove(Path("plain"));
  }
  // A relative name lands in the current folder.
  testing_support::CurrentFolder current(folder_.path());
  SavePatternLibrary("relative.bin", SmoothLibrary(1));
  EXPECT_EQ(fs::file_size(Path("relative.bin")), 8u + 735u);
}

TEST_F(CacheFileTest, SaveThroughASymbolicLinkWritesTheFileItNamesAndKeepsTheLink) {
  fs::create_directory(Path("data"));
  fs::create_symlink("data/library.bin", Path());
  const PatternLibrary lib = SmoothLibrary(4);
  for (SaveTemporary temporary : BothTemporaries) {
    SCOPED_TRACE(Describe(temporary));
    fs::remove(Path("data/library.bin"));
    SavePatternLibrary(Path(), SmoothLibrary(2), temporary);  // the link dangled: creates
    SavePatternLibrary(Path(), lib, temporary);               // replaces
    EXPECT_TRUE(fs::is_symlink(Path()));
    EXPECT_EQ(fs::read_symlink(Path()), "data/library.bin");
    PatternLibrary loaded;
    ASSERT_TRUE(LoadPatternLibrary(Path("data/library.bin"), loaded));
    ExpectLoadedAsStored(lib, loaded);
    EXPECT_EQ(fs::directory_iterator(Path("data"))->path().filename(), "library.bin");
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("data")), fs::directory_iterator()), 1);
  }
}

// A save killed while it writes (here by the signal for exceeding the file-size limit,
// which ends the process as SIGKILL would) leaves the folder as it was: no cut-short cache
// file and no temporary of up to 248 MB that no later start would remove.
TEST_F(CacheFileTest, SaveKilledWhileWritingLeavesTheFolderAsItWas) {
  const PatternLibrary large = SmoothLibrary(1000);
  for (bool earlierFile : {false, true}) {
    SCOPED_TRACE(earlierFile ? "over an earlier file" : "no earlier file");
    fs::remove(Path());
    if (earlierFile) SavePatternLibrary(Path(), SmoothLibrary(3));
    const Bytes before = earlierFile ? ReadBytes(Path()) : Bytes{};

    const fs::path errors = fs::temp_directory_path() / ("cache-save-" + std::to_string(getpid()));
    const auto outcome = testing_support::RunInChild(
        [&]() -> std::string {
          const rlimit noCore{0, 0};
          setrlimit(RLIMIT_CORE, &noCore);
          const rlimit small{100000, 100000};
          setrlimit(RLIMIT_FSIZE, &small);
          std::signal(SIGXFSZ, SIG_DFL);
          SavePatternLibrary(Path(), large);
          return "saved";  // not reached when the limit ends the process
        },
        errors.string());
    fs::remove(errors);
    const int status = outcome.status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not killed";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    if (earlierFile) {
      EXPECT_EQ(Entries(), std::vector<std::string>{"Qivpatterns.bin"});
      EXPECT_EQ(ReadBytes(Path()), before);
    } else {
      EXPECT_TRUE(Entries().empty());
    }
  }
}

TEST_F(CacheFileTest, CountZeroLoadsAnEmptyLibrary) {
  WriteBytes(Path(), Bytes(8, 0));
  PatternLibrary lib = Sentinel();
  ASSERT_TRUE(LoadPatternLibrary(Path(), lib));
  EXPECT_TRUE(lib.codes.empty());
  EXPECT_TRUE(lib.patterns.empty());
}

TEST_F(CacheFileTest, BytesAfterTheLastRecordAreIgnored) {
  Bytes bytes = ThreeRecordFile();
  bytes.insert(bytes.end(), 1000, 0xAB);
  WriteBytes(Path(), bytes);
  PatternLibrary lib;
  ASSERT_TRUE(LoadPatternLibrary(Path(), lib));
  EXPECT_EQ(lib.codes, (std::vector<std::string>{"000ND00", "001EA00", "002EA00"}));
  EXPECT_EQ(lib.patterns[0][0], 1.0);
  EXPECT_EQ(lib.patterns[1][PatternSize - 1], 0.5);
  EXPECT_EQ(lib.patterns[2][180], 0.25);
}

TEST_F(CacheFileTest, UnreadableOrTooShortForTheCountLeavesTheLibraryUntouched) {
  fs::create_directory(Path("a directory"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // opening it would wait for a writer
  WriteBytes(Path("empty"), {});
  WriteBytes(Path("seven bytes"), Bytes(7, 0));
  Bytes countOnly;
  AppendU64(countOnly, 1);
  WriteBytes(Path("count without records"), countOnly);
  Bytes huge = ThreeRecordFile();
  huge[7] = 0x80;  // count 2^63 + 3: must not try to allocate it
  WriteBytes(Path("huge count"), huge);
  Bytes oneTooMany = ThreeRecordFile();
  oneTooMany[0] = 4;  // a fourth record would not fit in what is left
  WriteBytes(Path("one record too many"), oneTooMany);

  for (const char* name : {"missing", "a directory", "fifo", "empty", "seven bytes",
                           "count without records", "huge count", "one record too many"}) {
    SCOPED_TRACE(name);
    PatternLibrary lib = Sentinel();
    EXPECT_FALSE(LoadPatternLibrary(Path(name), lib));
    ExpectSentinel(lib);
  }
}

TEST_F(CacheFileTest, DamagedRecordsLoadAsFalse) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Bytes good = ThreeRecordFile();
  auto cut = [&](std::size_t size) {
    return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  };
  auto withLength = [&](std::uint64_t length) {
    Bytes b = good;
    for (int i = 0; i < 8; ++i) {
      b[8 + 735 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(length >> (8 * i));
    }
    return b;
  };
  const Case cases[] = {
      {"cut inside the first length", cut(8 + 3)},
      {"cut inside a code", cut(8 + 735 + 8 + 3)},
      {"cut inside the values", cut(8 + 735 + 8 + 7 + 100)},
      {"last byte missing", cut(good.size() - 1)},
      {"length one past the file", withLength(7 + 735 + 1)},
      {"length 2^62", withLength(std::uint64_t{1} << 62)},
      {"length 2^64 - 1", withLength(~std::uint64_t{0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(), c.bytes);
    PatternLibrary lib;
    EXPECT_FALSE(LoadPatternLibrary(Path(), lib));
  }
}

// A record's length is checked against what the file still holds before memory is taken for
// its code. Taking it first would end in the same false (reading the code fails, and that failure
// stays inside the reader), so only the memory shows it: 256 MiB of code for a short file.
TEST_F(CacheFileTest, ALengthBeyondTheFileTakesNoMemoryForItsCode) {
  Bytes bytes;
  AppendU64(bytes, 1);
  AppendU64(bytes, std::uint64_t{256} << 20);
  bytes.resize(bytes.size() + 2000, 'x');
  WriteBytes(Path(), bytes);
  const auto outcome = testing_support::RunInChild(
      [&]() -> std::string {
        PatternLibrary lib;
        const testing_support::ExtraPeakMemory memory;
        const bool loaded = LoadPatternLibrary(Path(), lib);
        return std::string(loaded ? "loaded" : "false") + ", " +
               std::to_string(memory.Bytes() >> 20) + " MiB";
      },
      Path("stderr.txt"));
  const std::size_t comma = outcome.result.find(", ");
  ASSERT_NE(comma, std::string::npos) << outcome.result;
  EXPECT_EQ(outcome.result.substr(0, comma), "false");
  EXPECT_LT(std::stoul(outcome.result.substr(comma + 2)), 16u) << outcome.result;
}

// What the tests below leave free under a crowded cap, for their own allocations.
constexpr rlim_t FreeBytes = rlim_t{64} << 20;

// What loading a file of `count` records of zeros gives: "loaded", "false", "bad_alloc" or
// "length_error: <its message>". The file is sparse: it takes no room on the disk. A refusal
// must leave the library as it was.
std::string LoadSparseFile(const std::string& path, std::uint64_t count) {
  Bytes head;
  AppendU64(head, count);
  WriteBytes(path, head);
  fs::resize_file(path, 8 + count * 735);
  PatternLibrary lib = Sentinel();
  try {
    return LoadPatternLibrary(path, lib) ? "loaded" : "false";
  } catch (const std::length_error& e) {
    ExpectSentinel(lib);
    return std::string("length_error: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  }
}

TEST_F(CacheFileTest, AllocationFailureForACountTheFileHoldsReachesTheCaller) {
  if (testing_support::SanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the address space cannot be capped under a sanitizer";
  }
  // A library of 294 MB, within every bound of a machine that runs the tests, under a cap
  // above that but with the address space nearly all taken: sizing it fails, and the caller
  // must see it.
  const testing_support::CrowdedAddressSpace crowded(rlim_t{1} << 30, FreeBytes);
  EXPECT_EQ(LoadSparseFile(Path(), 100000), "bad_alloc");
}

// A count that the file's size holds, for a library beyond the bound: the allocator may well
// promise it, but filling it would have the system kill the process at every start. The
// largest library within the bound is left to the allocator, which fails under a crowded
// cap; one pattern more is refused before anything is allocated (an allocation would fail
// the same way), and the message names the bound.
void ExpectBoundAt(const std::string& path, std::uint64_t bound, const std::string& named) {
  const std::uint64_t most = bound / model::LibraryBytesPerEntry;
  EXPECT_EQ(LoadSparseFile(path, most + 1), "length_error: A library of " +
                                                std::to_string(most + 1) + " patterns, " +
                                                std::to_string(model::LibraryBytesPerEntry) +
                                                " bytes each, does not fit in " + named);
  EXPECT_EQ(LoadSparseFile(path, most), "bad_alloc");
}

// The bound that the process has without a test's limits, where it is below `least`: a
// cgroup or a limit from outside, which the test would meet instead of its own.
std::optional<model::MemoryBound> LowerBoundFromOutside(std::uint64_t least) {
  const model::MemoryBound bound = model::SmallestMemoryBound(model::SystemMemorySources());
  if (bound.bytes < least) return bound;
  return std::nullopt;
}

TEST_F(CacheFileTest, ALibraryBeyondPhysicalMemoryIsASizingErrorBeforeAnythingIsAllocated) {
  if (testing_support::SanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the address space cannot be capped under a sanitizer";
  }
  const std::uint64_t memoryBytes = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (const auto lower = LowerBoundFromOutside(memoryBytes)) {
    GTEST_SKIP() << model::Describe(*lower) << " bounds below the machine's memory";
  }
  const testing_support::CrowdedAddressSpace crowded(memoryBytes + (rlim_t{1} << 30), FreeBytes);
  ExpectBoundAt(Path(), memoryBytes,
                "the machine's " + std::to_string(memoryBytes) + " bytes of memory");
}

TEST_F(CacheFileTest, ALibraryBeyondTheAddressSpaceOrDataLimitIsASizingErrorBeforeAllocating) {
  if (testing_support::SanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the address space cannot be capped under a sanitizer";
  }
  constexpr rlim_t LimitBytes = rlim_t{1} << 30;
  if (const auto lower = LowerBoundFromOutside(2 * LimitBytes)) {
    GTEST_SKIP() << model::Describe(*lower) << " bounds below the limits of the test";
  }
  {
    SCOPED_TRACE("RLIMIT_AS");
    const testing_support::CrowdedAddressSpace crowded(LimitBytes, FreeBytes);
    ExpectBoundAt(Path(), LimitBytes,
                  "the 1073741824 bytes of memory that the address-space limit (RLIMIT_AS) allows");
  }
  {
    SCOPED_TRACE("RLIMIT_DATA");
    const testing_support::CrowdedAddressSpace crowded(2 * LimitBytes, FreeBytes);
    const testing_support::ScopedLimit data(RLIMIT_DATA, LimitBytes);
    ExpectBoundAt(Path(), LimitBytes,
                  "the 1073741824 bytes of memory that the data limit (RLIMIT_DATA) allows");
  }
}

TEST_F(CacheFileTest, SaveThatCannotCreateTheFileThrowsAndCreatesNothing) {
  fs::create_directory(Path());  // a directory of the cache file's name
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::string targets[] = {Path(), Path("no such folder/Qivpatterns.bin"), Path("fifo")};
  for (SaveTemporary temporary : BothTemporaries) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target + ", " + Describe(temporary));
      try {
        SavePatternLibrary(target, SmoothLibrary(3), temporary);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open file for writing");
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(CacheFileTest, FailedWriteThrowsAndKeepsTheEarlierFile) {
  const PatternLibrary earlier = SmoothLibrary(3);
  for (SaveTemporary temporary : BothTemporaries) {
    SCOPED_TRACE(Describe(temporary));
    SavePatternLibrary(Path(), earlier);
    const Bytes before = ReadBytes(Path());

    bool threw = false;
    try {
      // Files that this process writes may not grow to the library's size.
      testing_support::ScopedLimit capped(RLIMIT_FSIZE, 100000);
      SavePatternLibrary(Path(), SmoothLibrary(1000), temporary);
    } catch (const std::runtime_error& e) {
      threw = true;
      EXPECT_EQ(std::string(e.what()).rfind("Write failed: File too large", 0), 0u) << e.what();
    }

    EXPECT_TRUE(threw);
    EXPECT_EQ(ReadBytes(Path()), before);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Qivpatterns.bin"});
  }
}

TEST_F(CacheFileTest, SaveRefusesALibraryWithFewerPatternsThanCodes) {
  PatternLibrary lib = SmoothLibrary(3);
  lib.patterns.resize(2);
  EXPECT_THROW(SavePatternLibrary(Path(), lib), std::runtime_error);
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
