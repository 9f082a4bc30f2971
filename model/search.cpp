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

}  // namespace

namespace {

// The first library entry equal to code, or the number of entries. A plain scan from the
// front; testing the length and the first character before the bytes keeps it within a
// millisecond over the full library.
std::size_t FindLibraryCode(const std::string& code) {
  const std::vector<std::string>& codes = library.codes;
  const std::size_t size = code.size();
  const char* text = code.data();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string& candidate = codes[i];
    if (candidate.size() == size && (size == 0 || candidate[0] == text[0]) &&
        std::memcmp(candidate.data(), text, size) == 0) {
      return i;
    }
  }
  return codes.size();
}

}  // namespace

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

  const int first = frontOnly ? 90 : 0;
  const int last = frontOnly ? 269 : PatternSize - 1;
  const double n = frontOnly ? 180 : 360;

  double bestRms = DBL_MAX;
  // The sum of squares of the best code so far: a partial sum that reaches it cannot end
  // below it, since the terms are never negative and rounding is monotonic.
  double bestSum = std::numeric_limits<double>::infinity();
  std::size_t chosen = library.codes.size();
  // The envelope's answer does not depend on the order of the angles, and neighbouring
  // codes tend to fail at the same angle: try the last failing angle first.
  int probe = first;

  const std::size_t count = std::min(library.codes.size(), library.patterns.size());
  for (std::size_t c = 0; c < count; ++c) {
    const double* p = library.patterns[c].data();
    if (grid[probe] > p[probe] * MatchTolerance + EnvelopeSlack) continue;
    double sum = 0;
    bool rejected = false;
    for (int j = first; j <= last; ++j) {
      if (grid[j] > p[j] * MatchTolerance + EnvelopeSlack) {
        probe = j;
        rejected = true;
        break;
      }
      const double d = grid[j] - p[j];
      sum += d * d;
      if (sum >= bestSum) {
        rejected = true;
        break;
      }
    }
    if (rejected) continue;
    const double rms = std::sqrt(sum / n);
    if (rms < bestRms) {
      bestRms = rms;
      bestSum = sum;
      chosen = c;
    }
  }
  return chosen < count ? library.codes[chosen] : std::string(NotFound);
}

}  // namespace model
