#pragma once
// The best-code search as plainly written, to check the library scan against: the envelope
// over every compared angle, the sum of squares in ascending order, strict improvement.

#include <algorithm>
#include <cmath>
#include <string>

#include "model/model.h"

namespace testing_support {

// For a measured table of 360 rows at the whole degrees 0 to 359.
inline std::string PlainSearch(const model::PatternTable& measured, bool frontOnly) {
  double grid[360];
  for (const std::vector<double>& row : measured) {
    const int i = (static_cast<int>(row[0]) + 180) % 360;
    grid[i] = std::max(0.0, std::min(1.0, row[1]));
  }
  const int first = frontOnly ? 90 : 0;
  const int last = frontOnly ? 269 : 359;
  const double n = frontOnly ? 180 : 360;
  double best = 1.7976931348623157e308;
  std::string chosen = "NOT_FOUND";
  for (std::size_t c = 0; c < model::library.codes.size(); ++c) {
    const model::LibraryPattern& p = model::library.patterns[c];
    bool passes = true;
    for (int j = first; j <= last && passes; ++j) {
      passes = !(grid[j] > p[j] * model::MatchTolerance + 1e-12);
    }
    if (!passes) continue;
    double sum = 0;
    for (int j = first; j <= last; ++j) sum += (grid[j] - p[j]) * (grid[j] - p[j]);
    const double rms = std::sqrt(sum / n);
    if (rms < best) {
      best = rms;
      chosen = model::library.codes[c];
    }
  }
  return chosen;
}

}  // namespace testing_support
