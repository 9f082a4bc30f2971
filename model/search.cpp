#include "model/search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "model/library.h"
#include "model/pattern.h"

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

// The library scan of the search. Everything it skips is skipped only when the plain
// scan (envelope over every angle, the sum in ascending order, strict improvement) could
// not choose that code, so the answer is the same.
class BestCodeScan {
 public:
  BestCodeScan(const LibraryPattern& grid, bool frontOnly)
      : grid_(grid),
        frontOnly_(frontOnly),
        first_(frontOnly ? PatternSummary::FrontBegin : 0),
        end_(frontOnly ? PatternSummary::FrontEnd : PatternSize),
        n_(frontOnly ? 180 : 360),
        envelopeProbe_(first_) {
    for (int k = 0; k <= FloorLevels; ++k) floorBounds_[k] = FloorBound(double(k) / FloorLevels);
    double squares = 0;
    for (int j = first_; j < end_; ++j) squares += grid_[j] * grid_[j];
    gridNorm_ = std::sqrt(squares);
  }

  // True when what is known of a curve without reading it shows that it cannot be chosen.
  bool RuledOut(const PatternSummary& summary) const {
    // Where the measurement lies below the curve's lowest value, the curve is at least
    // that far from it.
    const double lowest = summary.lowest;
    if (lowest > 0) {
      const int level = lowest >= 1 ? FloorLevels : static_cast<int>(lowest * FloorLevels);
      if (floorBounds_[level] > threshold_) return true;
    }
    // The distance of two curves is at least the difference of their lengths; the margin
    // covers the rounding of both lengths, whatever order their squares were added in.
    const double squares = frontOnly_ ? summary.frontSquares : summary.squares;
    const double gap = std::fabs(gridNorm_ - std::sqrt(squares)) - NormMargin;
    return gap > 0 && gap * gap > threshold_;
  }

  std::size_t chosen = std::numeric_limits<std::size_t>::max();

  void Prefetch(const LibraryPattern& pattern) const {
    __builtin_prefetch(pattern.data() + envelopeProbe_);
    __builtin_prefetch(pattern.data() + first_);
  }

  void Consider(std::size_t c, const LibraryPattern& pattern) {
    const double* p = pattern.data();
    // The envelope's answer does not depend on the order of the angles, and neighbouring
    // codes tend to fail at the same angle: try the last failing angle first.
    if (BelowEnvelope(p, envelopeProbe_)) return;
    double sum = 0;
    for (int j = first_; j < end_; ++j) {
      if (BelowEnvelope(p, j)) {
        envelopeProbe_ = j;
        return;
      }
      const double d = grid_[j] - p[j];
      sum += d * d;
      // The terms are never negative and rounding is monotonic: a partial sum that
      // reaches the best sum cannot end below it.
      if (sum >= bestSum_) return;
    }
    const double rms = std::sqrt(sum / n_);
    if (rms < bestRms_) {
      bestRms_ = rms;
      bestSum_ = sum;
      threshold_ = sum * (1 + RoundingMargin);
      chosen = c;
    }
  }

 private:
  // The sum of squares that a curve no value of which lies below m has at least; levels
  // are rounded down, and the bound only grows with m.
  double FloorBound(double m) const {
    double sum = 0;
    for (int j = first_; j < end_; ++j) {
      if (grid_[j] < m) {
        const double d = m - grid_[j];
        sum += d * d;
      }
    }
    return sum;
  }

  bool BelowEnvelope(const double* p, int j) const {
    return grid_[j] > p[j] * MatchTolerance + EnvelopeSlack;
  }

  const LibraryPattern& grid_;
  const bool frontOnly_;
  const int first_;
  const int end_;
  const double n_;
  int envelopeProbe_;
  double bestRms_ = DBL_MAX;
  double bestSum_ = std::numeric_limits<double>::infinity();
  double threshold_ = std::numeric_limits<double>::infinity();
  double floorBounds_[FloorLevels + 1];
  double gridNorm_ = 0;
};

}  // namespace

bool IsLibraryCode(const std::string& code) {
  return FindLibraryCode(code) < library.codes.size();
}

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

std::string FindBestCode(const PatternTable& measured, bool frontOnly) {
  if (measured.empty()) return NotFound;
  LibraryPattern grid;
  if (!MeasuredGrid(measured, grid)) return NotFound;
  BestCodeScan scan(grid, frontOnly);
  const std::size_t count = std::min(library.codes.size(), library.patterns.size());
  if (library.summaries.size() == library.patterns.size()) {
    const PatternSummary* summaries = library.summaries.data();
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t ahead = c + PrefetchDistance;
      if (ahead < count && !scan.RuledOut(summaries[ahead])) {
        scan.Prefetch(library.patterns[ahead]);
      }
      if (!scan.RuledOut(summaries[c])) scan.Consider(c, library.patterns[c]);
    }
  } else {
    for (std::size_t c = 0; c < count; ++c) {
      if (c + PrefetchDistance < count) scan.Prefetch(library.patterns[c + PrefetchDistance]);
      scan.Consider(c, library.patterns[c]);
    }
  }
  return scan.chosen < count ? library.codes[scan.chosen] : std::string(NotFound);
}

}  // namespace model
