#include "model/search.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "model/library.h"
#include "model/pattern.h"
#include "model/threads.h"
#include "platform/threads.h"

namespace model {
namespace {

using Point = std::pair<double, double>;  // angle in degrees, value

constexpr double EnvelopeSlack = 1e-12;
constexpr double DuplicateDistance = 1e-9;
constexpr double InterpolationGuard = 1e-12;

double ClampUnit(double v) {
  const double capped = v < 1 ? v : 1;
  return 0 < capped ? capped : 0;
}

bool AngleLess(const Point& a, const Point& b) { return a.first < b.first; }
bool UpperAngleLess(double key, const Point& p) { return key < p.first; }

double Interpolate(double x0, double y0, double x1, double y1, double x) {
  if (std::fabs(x1 - x0) < InterpolationGuard) return y0;
  return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// The measurement resampled to the library's angles, or false when it has no point.
bool MeasuredGrid(const PatternTable& measured, LibraryPattern& grid) {
  std::vector<Point> points;
  points.reserve(measured.size() + 1);
  for (const std::vector<double>& row : measured) {
    if (row.size() < 2) continue;
    // An angle that is no finite number has no direction; it would also break the sort.
    if (!std::isfinite(row[0])) continue;
    double a = std::fmod(180 + row[0], 360);
    if (a < 0) a += 360;
    points.emplace_back(a - 180, ClampUnit(row[1]));
  }
  if (points.empty()) return false;

  std::stable_sort(points.begin(), points.end(), AngleLess);
  std::size_t kept = 1;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (std::fabs(points[i].first - points[kept - 1].first) > DuplicateDistance) {
      points[kept++] = points[i];
    }
  }
  points.resize(kept);
  points.emplace_back(points.front().first + 360, points.front().second);

  for (int i = 0; i < PatternSize; ++i) {
    const double a = i - 180;
    const auto upper = std::upper_bound(points.begin(), points.end(), a, UpperAngleLess);
    double value;
    if (upper == points.begin()) {
      value = points.front().second;
    } else {
      const Point& before = *(upper - 1);
      value = Interpolate(before.first, before.second, upper->first, upper->second, a);
    }
    grid[i] = ClampUnit(value);
  }
  return true;
}

// The first library entry equal to code, or the number of entries: a plain scan from
// the front, over the packed keys when the library has them.
std::size_t FindLibraryCode(const std::string& code) {
  const std::vector<std::string>& codes = library.codes;
  if (library.keys.size() == codes.size()) {
    const std::uint64_t key = CodeKey(code);
    const std::uint64_t* keys = library.keys.data();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (keys[i] == key && codes[i] == code) return i;
    }
    return codes.size();
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) return i;
  }
  return codes.size();
}

constexpr std::size_t PrefetchDistance = 8;
constexpr int FloorLevels = 1024;
constexpr double NormMargin = 1e-10;
// A sum of squares added in another order than the search's lies below the search's sum
// by at most this share of rounding (360 terms of relative error 2^-53).
constexpr double RoundingMargin = 1e-12;
// Near zero the relative margin vanishes: sum / n rounds to subnormals or to 0, and two
// different sums give the same rms. A sum this much larger still gives a larger rms.
constexpr double TinySumMargin = 1e-300;
// Fewer codes than this per thread are scanned sooner than a thread starts or wakes (about
// 25 ns a code against some 50 us to start a thread).
constexpr std::size_t MinCodesPerSearchThread = 8192;

// What every part of one search reads: the measurement on the library's angles, the
// compared range, and bounds that depend on the measurement alone.
class SearchGrid {
 public:
  SearchGrid(const LibraryPattern& grid, bool frontOnly)
      : grid(grid),
        frontOnly(frontOnly),
        first(frontOnly ? PatternSummary::FrontBegin : 0),
        end(frontOnly ? PatternSummary::FrontEnd : PatternSize),
        n(frontOnly ? 180 : 360) {
    FloorBounds();
    double squares = 0;
    for (int j = first; j < end; ++j) squares += grid[j] * grid[j];
    gridNorm = std::sqrt(squares);
  }

  const LibraryPattern& grid;
  const bool frontOnly;
  const int first;
  const int end;
  const double n;
  double floorBounds[FloorLevels + 1];
  double gridNorm = 0;

 private:
  // floorBounds[k]: the sum of squares that a curve no value of which lies below the
  // level k / FloorLevels has at least; levels are rounded down, and the bound only grows
  // with the level. Every level's sum is added in ascending angle, the levels side by side,
  // which keeps the additions independent of each other; the part above the measurement is
  // taken without a branch ((d + |d|) / 2 is d or 0 exactly), so that the levels vectorise.
  void FloorBounds() {
    double levels[FloorLevels + 1];
    for (int k = 0; k <= FloorLevels; ++k) {
      levels[k] = double(k) / FloorLevels;
      floorBounds[k] = 0;
    }
    for (int j = first; j < end; ++j) {
      const double g = grid[j];
      for (int k = 0; k <= FloorLevels; ++k) {
        const double d = levels[k] - g;
        const double above = (d + std::fabs(d)) * 0.5;
        floorBounds[k] += above * above;
      }
    }
  }
};

// The smallest sum of squares that any part of the search has reached so far. A code whose
// sum lies clearly above it has a larger rms than a code already found, so it cannot be
// the answer, whichever part of the library either lies in.
class SharedBound {
 public:
  double Load() const { return sum_.load(std::memory_order_relaxed); }
  void Lower(double sum) {
    double current = sum_.load(std::memory_order_relaxed);
    while (sum < current && !sum_.compare_exchange_weak(current, sum, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<double> sum_{std::numeric_limits<double>::infinity()};
};

// The best code of some codes of the library: the first of the smallest rms.
struct CodesBest {
  double rms = DBL_MAX;
  std::size_t chosen = std::numeric_limits<std::size_t>::max();

  // Ranks go by rms, not by the sum of squares: two sums that differ can give the same
  // rms, and then the earlier code wins.
  bool Beats(const CodesBest& other) const {
    return rms < other.rms || (rms == other.rms && chosen < other.chosen);
  }
};

// The library scan of one thread of the search. Everything it skips is skipped only when
// the plain scan (envelope over every angle, the sum in ascending order, strict
// improvement) could not choose that code, so the answer is the same whatever order the
// codes are looked at in and however the library is split.
class BestCodeScan {
 public:
  BestCodeScan(const SearchGrid& g, SharedBound& bound)
      : g_(g), bound_(bound), envelopeProbe_(g.first) {}

  // Takes up what the other parts of the search have found meanwhile.
  void Refresh() { threshold_ = std::min(threshold_, Threshold(bound_.Load())); }

  // Starts on other codes, whose best is kept apart from what the scan found before; the
  // threshold stays, it holds for every code.
  void Restart() {
    best_ = {};
    Refresh();
  }

  // True when what is known of a curve without reading it shows that it cannot be chosen.
  bool RuledOut(const PatternSummary& summary) const {
    // Where the measurement lies below the curve's lowest value, the curve is at least
    // that far from it.
    const double lowest = summary.lowest;
    if (lowest > 0) {
      const int level = lowest >= 1 ? FloorLevels : static_cast<int>(lowest * FloorLevels);
      if (g_.floorBounds[level] > threshold_) return true;
    }
    // The distance of two curves is at least the difference of their lengths; the margin
    // covers the rounding of both lengths, whatever order their squares were added in.
    const double squares = g_.frontOnly ? summary.frontSquares : summary.squares;
    const double gap = std::fabs(g_.gridNorm - std::sqrt(squares)) - NormMargin;
    return gap > 0 && gap * gap > threshold_;
  }

  void Prefetch(const LibraryPattern& pattern) const {
    __builtin_prefetch(pattern.data() + envelopeProbe_);
    __builtin_prefetch(pattern.data() + g_.first + sumProbe_ * BlockAngles);
  }

  void Consider(std::size_t c, const LibraryPattern& pattern) {
    const double* p = pattern.data();
    // The envelope's answer does not depend on the order of the angles, and neighbouring
    // codes tend to fail at the same angle: try the last failing angle first.
    if (BelowEnvelope(p, envelopeProbe_)) return;
    // Blocks of angles, each tested and summed whole, so that no branch waits on a single
    // value, starting with the block that ruled out the last curve: neighbouring codes
    // tend to lie furthest from the measurement in the same angles. The partial sum is
    // thus added in another order than the plain scan's sum, which the threshold's margin
    // covers; the terms are never negative and rounding is monotonic, so a partial sum
    // above the threshold means an rms larger than one already found.
    const int blocks = (g_.end - g_.first) / BlockAngles;
    double partial = 0;
    for (int b = sumProbe_, seen = 0; seen < blocks; ++seen, b = b + 1 < blocks ? b + 1 : 0) {
      const int j = g_.first + b * BlockAngles;
      bool below = false;
      double block = 0;
      for (int k = j; k < j + BlockAngles; ++k) {
        below |= BelowEnvelope(p, k);
        const double d = g_.grid[k] - p[k];
        block += d * d;
      }
      if (below) return FailEnvelope(p, j);
      partial += block;
      if (partial > threshold_) {
        sumProbe_ = b;
        return;
      }
    }
    for (int k = g_.first + blocks * BlockAngles; k < g_.end; ++k) {
      if (BelowEnvelope(p, k)) return FailEnvelope(p, k);
    }
    // The rms of the plain scan: the squares added in ascending order.
    double sum = 0;
    for (int k = g_.first; k < g_.end; ++k) {
      const double d = g_.grid[k] - p[k];
      sum += d * d;
    }
    // Codes come in ascending order between restarts: strict improvement keeps the first.
    const double rms = std::sqrt(sum / g_.n);
    if (rms < best_.rms) {
      best_ = {rms, c};
      threshold_ = std::min(threshold_, Threshold(sum));
      bound_.Lower(sum);
    }
  }

  const CodesBest& best() const { return best_; }

 private:
  // Sums above this give a larger rms than `sum` does: the margin lies far above the
  // rounding of the rms, and covers the bounds' sums, added in another order.
  static double Threshold(double sum) { return sum * (1 + RoundingMargin) + TinySumMargin; }

  bool BelowEnvelope(const double* p, int j) const {
    return g_.grid[j] > p[j] * MatchTolerance + EnvelopeSlack;
  }

  // Remembers the first angle from j on where the curve lies below the envelope (one is
  // known to lie there; the bound only guards against a test that answered otherwise).
  void FailEnvelope(const double* p, int j) {
    while (j + 1 < g_.end && !BelowEnvelope(p, j)) ++j;
    envelopeProbe_ = j;
  }

  static constexpr int BlockAngles = 8;

  const SearchGrid& g_;
  SharedBound& bound_;
  int envelopeProbe_;
  int sumProbe_ = 0;  // block of angles
  CodesBest best_;
  double threshold_ = std::numeric_limits<double>::infinity();
};

// A first look at every SampleStride-th code of the library finds a close curve early, so
// that the full pass that follows rules most curves out unread.
constexpr std::size_t SampleStride = 32;
// How often a scan takes up what the others have found.
constexpr std::size_t RefreshInterval = 32;
// How long the calling thread waits awake for the tasks that others still run.
constexpr std::chrono::microseconds SpinBeforeSleep{500};

std::atomic<SearchObserver> observer{nullptr};

// Looked at once per task, never per code: the program pays a load and a branch a task.
void Observe(SearchStep step, std::size_t n) {
  if (const SearchObserver watching = observer.load(std::memory_order_acquire)) watching(step, n);
}

// One search, shared by the threads that run it. They take tasks from a counter: first the
// first look at each block of the library, then the full pass over each block, every block
// in library order; each task's best is kept apart, so that the answer does not depend on
// which thread ran which task. Helper threads keep it alive with a shared pointer: one that
// wakes after the last task was taken finds nothing to do and touches nothing else.
class SharedSearch {
 public:
  SharedSearch(const LibraryPattern& measuredGrid, bool frontOnly, std::size_t blockCodes)
      : grid_(measuredGrid),
        searchGrid_(grid_, frontOnly),
        patterns_(library.patterns.data()),
        summaries_(library.summaries.size() == library.patterns.size() ? library.summaries.data()
                                                                       : nullptr),
        count_(std::min(library.codes.size(), library.patterns.size())),
        blockCodes_(std::max<std::size_t>(blockCodes, 1)),
        blocks_((count_ + blockCodes_ - 1) / blockCodes_),
        bests_(2 * blocks_) {}
  SharedSearch(const SharedSearch&) = delete;
  SharedSearch& operator=(const SharedSearch&) = delete;

  std::size_t blocks() const { return blocks_; }

  // Runs tasks until none is left. Every task done is published before it is counted.
  void Work() {
    BestCodeScan scan(searchGrid_, bound_);
    for (;;) {
      const std::size_t task = next_.fetch_add(1, std::memory_order_relaxed);
      if (task >= bests_.size()) return;
      Observe(SearchStep::Task, task);
      bests_[task] = RunTask(scan, task);
      if (done_.fetch_add(1, std::memory_order_release) + 1 == bests_.size()) done_.notify_all();
    }
  }

  // The best of all tasks, once every task taken has been done (by whichever thread took it).
  CodesBest Result() {
    // The tasks still running end within microseconds unless the system descheduled their
    // thread. Sleeping at once would hand this thread's CPU to others on a busy machine and
    // cost a scheduler tick (4 ms) to get it back, more than the whole search.
    const auto spinUntil = std::chrono::steady_clock::now() + SpinBeforeSleep;
    while (done_.load(std::memory_order_acquire) != bests_.size() &&
           std::chrono::steady_clock::now() < spinUntil) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (std::size_t done; (done = done_.load(std::memory_order_acquire)) != bests_.size();) {
      Observe(SearchStep::Waits, done);
      done_.wait(done, std::memory_order_acquire);
    }
    CodesBest best;
    for (const CodesBest& b : bests_) {
      if (b.Beats(best)) best = b;
    }
    return best;
  }

 private:
  CodesBest RunTask(BestCodeScan& scan, std::size_t task) const {
    const bool firstLook = task < blocks_;
    const std::size_t begin = (firstLook ? task : task - blocks_) * blockCodes_;
    const std::size_t end = std::min(begin + blockCodes_, count_);
    // In locals, which the compiler can keep in registers across the scan's calls.
    const LibraryPattern* const patterns = patterns_;
    const PatternSummary* const summaries = summaries_;
    auto promising = [&](std::size_t c) {
      return summaries == nullptr || !scan.RuledOut(summaries[c]);
    };
    scan.Restart();
    if (firstLook) {
      const std::size_t first = (begin + SampleStride - 1) / SampleStride * SampleStride;
      for (std::size_t c = first; c < end; c += SampleStride) {
        if (promising(c)) scan.Consider(c, patterns[c]);
      }
      return scan.best();
    }
    for (std::size_t c = begin; c < end; ++c) {
      if ((c - begin) % RefreshInterval == 0) scan.Refresh();
      if (c % SampleStride == 0) continue;  // seen in the first look
      const std::size_t ahead = c + PrefetchDistance;
      if (ahead < end && promising(ahead)) scan.Prefetch(patterns[ahead]);
      if (promising(c)) scan.Consider(c, patterns[c]);
    }
    return scan.best();
  }

  const LibraryPattern grid_;
  const SearchGrid searchGrid_;
  SharedBound bound_;
  const LibraryPattern* const patterns_;
  const PatternSummary* const summaries_;
  const std::size_t count_;
  const std::size_t blockCodes_;
  const std::size_t blocks_;
  std::vector<CodesBest> bests_;  // of each task: the first looks, then the full passes
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
};

// Threads that help searches, started at the first search that wants them and then kept,
// parked, for the next: starting seven threads costs the caller about 0.4 ms on an idle
// machine of this kind and several ms on a busy one, more than a whole search of the
// examples. Never destroyed, since a parked thread may still wait on it at exit.
class SearchHelpers {
 public:
  static SearchHelpers& Instance() {
    static SearchHelpers* const helpers = new SearchHelpers;
    return *helpers;
  }

  // Asks up to `helpers` threads to work on the search, starting those that are missing.
  // Where no thread can be started, those that run do the work.
  void Offer(const std::shared_ptr<SharedSearch>& search, unsigned helpers) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (; started_ < helpers; ++started_) {
        auto thread = platform::TryStartThread([this] { Serve(); });
        if (!thread) break;
        thread->detach();
      }
      search_ = search;
      tickets_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
  }

  // Frees the search once it is done, so that no helper wakes for it.
  void Withdraw(const std::shared_ptr<SharedSearch>& search) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (search_ != search) return;
    search_.reset();
    tickets_ = 0;
  }

 private:
  SearchHelpers() = default;

  // Each helper works on each search at most once: a search whose tasks are all taken
  // before it wakes costs it nothing but the look.
  void Serve() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<SharedSearch> search;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen && tickets_ > 0; });
        seen = generation_;
        --tickets_;
        search = search_;
      }
      search->Work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned started_ = 0;
  std::shared_ptr<SharedSearch> search_;
  unsigned tickets_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

bool IsLibraryCode(const std::string& code) { return FindLibraryCode(code) < library.codes.size(); }

void GetPatternTable(PatternTable& table, const std::string& code) {
  table.assign(PatternSize, std::vector<double>(2));
  const std::size_t found = FindLibraryCode(code);
  if (found < library.codes.size() && found < library.patterns.size()) {
    const LibraryPattern& pattern = library.patterns[found];
    for (int j = 0; j < PatternSize; ++j) table[j] = {double(j - 180), pattern[j]};
    return;
  }
  for (int j = 0; j < PatternSize; ++j) table[j] = {double(j - 180), PatternValue(code, j - 180)};
}

unsigned SearchThreadCount(unsigned reported, std::size_t count) {
  const std::size_t useful = count / MinCodesPerSearchThread;
  const std::size_t threads = std::min<std::size_t>(UsableThreads(reported), useful);
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

void ObserveSearches(SearchObserver watching) {
  observer.store(watching, std::memory_order_release);
}

std::string FindBestCode(const PatternTable& measured, bool frontOnly) {
  const std::size_t count = std::min(library.codes.size(), library.patterns.size());
  return FindBestCode(measured, frontOnly, SearchThreadCount(UsableCpus(), count));
}

std::string FindBestCode(const PatternTable& measured, bool frontOnly, unsigned threads,
                         std::size_t blockCodes) {
  if (measured.empty()) return NotFound;
  LibraryPattern grid;
  if (!MeasuredGrid(measured, grid)) return NotFound;
  const auto search = std::make_shared<SharedSearch>(grid, frontOnly, blockCodes);
  const std::size_t threadsWorthStarting = std::min<std::size_t>(threads, search->blocks());
  const bool helped = threadsWorthStarting > 1;
  Observe(SearchStep::Offered, helped ? threadsWorthStarting - 1 : 0);
  if (helped) {
    SearchHelpers::Instance().Offer(search, static_cast<unsigned>(threadsWorthStarting - 1));
  }
  search->Work();
  const CodesBest best = search->Result();
  if (helped) SearchHelpers::Instance().Withdraw(search);
  return best.chosen < library.codes.size() ? library.codes[best.chosen] : std::string(NotFound);
}

}  // namespace model
