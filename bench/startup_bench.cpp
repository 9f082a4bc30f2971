// Start-up as a user meets it: each measurement is a fresh process, as the program is at
// every start. Compares ordinary pages for the library memory (the program's choice, with
// transparent huge pages switched off for the process by prctl) with transparent huge pages
// (glibc's malloc advising its large blocks, the library's among them, by
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1), for the load of the cache file and for a first
// start (generation and save), beside the floor of fresh memory: the first touch of the
// library's 970 MB on all hardware threads with ordinary pages.
//
// Usage: startup_bench [--rounds=N] [--pause=SECONDS]   (default 10 rounds, 3 s apart).
// The variants run interleaved, A B B A, so that the drift of a shared machine falls on
// both alike. Not a Google Benchmark: every sample needs a process of its own.

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t LibraryBytes = 970418880;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Anonymous memory of this process on transparent huge pages, in MiB.
double HugePagesMiB() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "AnonHugePages:") {
      double kib = 0;
      rollup >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

// ---- One measurement, in a fresh process ----

double TouchFreshMemory() {
  const Clock::time_point start = Clock::now();
  char* block = static_cast<char*>(model::AllocateLibraryBlock(LibraryBytes));
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto ranges = model::WorkerRanges(LibraryBytes, threads);
  std::vector<std::thread> workers;
  for (const auto& [begin, end] : ranges) {
    workers.emplace_back([=] { std::memset(block + begin, 1, end - begin); });
  }
  for (std::thread& t : workers) t.join();
  return Seconds(start);
}

// InitPatternLibrary as the window calls it, with its log kept off the report.
double StartUp() {
  std::ostringstream log;
  std::streambuf* out = std::cout.rdbuf(log.rdbuf());
  const Clock::time_point start = Clock::now();
  model::InitPatternLibrary();
  const double seconds = Seconds(start);
  std::cout.rdbuf(out);
  if (model::library.codes.size() != 336951)
    throw std::runtime_error("start-up failed: " + log.str());
  return seconds;
}

int Child(const std::string& what, bool ordinaryPages) {
  // Whatever the kernel's setting, no memory of this process is then on huge pages.
  if (ordinaryPages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    std::perror("prctl");
    return 1;
  }
  const double seconds = what == "touch" ? TouchFreshMemory() : StartUp();
  std::printf("%.6f %.0f\n", seconds, HugePagesMiB());
  return 0;
}

// ---- The comparison ----

struct Sample {
  double seconds;
  double hugeMiB;
};

Sample RunChild(const fs::path& self, const fs::path& folder, const std::string& what,
                bool ordinaryPages) {
  const std::string command = "cd '" + folder.string() + "' && " +
                              (ordinaryPages ? "" : "GLIBC_TUNABLES=glibc.malloc.hugetlb=1 ") +
                              "'" + self.string() + "' --child=" + what +
                              (ordinaryPages ? " --ordinary-pages" : "");
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
  Sample s{-1, 0};
  const int fields = std::fscanf(pipe, "%lf %lf", &s.seconds, &s.hugeMiB);
  if (pclose(pipe) != 0 || fields != 2) throw std::runtime_error("failed: " + command);
  return s;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void Report(const std::string& name, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  const std::size_t n = samples.size();
  const double median = n % 2 == 1 ? samples[n / 2].seconds
                                   : (samples[n / 2 - 1].seconds + samples[n / 2].seconds) / 2;
  double huge = 0;
  for (const Sample& s : samples) huge += s.hugeMiB;
  std::printf("%-28s %4zu %9.0f %9.0f %9.0f %12.0f\n", name.c_str(), n,
              1000 * samples.front().seconds, 1000 * median, 1000 * samples.back().seconds,
              huge / n);
}

double Median(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2].seconds
                    : (samples[n / 2 - 1].seconds + samples[n / 2].seconds) / 2;
}

int Compare(int rounds, double pauseSeconds) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path root =
      fs::temp_directory_path() / ("qiv_startup_bench_" + std::to_string(std::random_device()()));
  const fs::path cached = root / "cached";
  const fs::path fresh = root / "fresh";
  fs::create_directories(cached);
  fs::create_directories(fresh);
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};

  // The cache file to load, written by a first start; in the page cache from then on.
  RunChild(self, cached, "start", false);
  std::map<std::string, std::vector<Sample>> samples;
  double highestLoad = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const char* what : {"touch", "load", "first start"}) {
      // A B, then B A: neither variant always runs first.
      for (bool ordinary : {r % 2 == 0, r % 2 != 0}) {
        // The saves of earlier samples are written out first, so that no sample waits for
        // another's file to reach the disk; and memory that the last sample freed is left to
        // settle, since a start meets memory that nothing has just freed (a virtual
        // machine's kernel may hand free memory back to the host after about 2 s, and it is
        // slower to touch again).
        sync();
        std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
        highestLoad = std::max(highestLoad, LoadAverage());
        const std::string name = std::string(what) + (ordinary ? ", ordinary" : ", huge");
        if (std::string(what) == "first start") {
          samples[name].push_back(RunChild(self, fresh, "start", ordinary));
          fs::remove(fresh / model::CacheFileName);
        } else {
          samples[name].push_back(
              RunChild(self, cached, std::string(what) == "touch" ? "touch" : "start", ordinary));
        }
      }
    }
  }
  std::printf(
      "%d fresh processes each, interleaved, %.1f s apart; highest 1-minute load "
      "average %.2f on %u hardware threads\n",
      rounds, pauseSeconds, highestLoad, std::thread::hardware_concurrency());
  std::printf("%-28s %4s %9s %9s %9s %12s\n", "", "runs", "best ms", "median ms", "worst ms",
              "huge MiB");
  for (const char* name : {"touch, ordinary", "touch, huge", "load, ordinary", "load, huge",
                           "first start, ordinary", "first start, huge"}) {
    Report(name, samples[name]);
  }
  const double floor = Median(samples["touch, ordinary"]);
  std::printf("load / floor (medians): ordinary %.2f, huge %.2f\n",
              Median(samples["load, ordinary"]) / floor, Median(samples["load, huge"]) / floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string child;
  bool ordinaryPages = false;
  int rounds = 10;
  double pauseSeconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--child=", 0) == 0) {
      child = arg.substr(8);
    } else if (arg == "--ordinary-pages") {
      ordinaryPages = true;
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--pause=", 0) == 0) {
      pauseSeconds = std::max(0.0, std::atof(arg.c_str() + 8));
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      std::fprintf(stderr, "startup_bench: ignoring %s\n", arg.c_str());
    } else {
      std::fprintf(stderr, "usage: startup_bench [--rounds=N] [--pause=SECONDS]\n");
      return 2;
    }
  }
  try {
    return child.empty() ? Compare(rounds, pauseSeconds) : Child(child, ordinaryPages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
}
