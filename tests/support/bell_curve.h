#pragma once
// A table as the search produces one, for tests and benchmarks of workbooks: 360 rows at -180
// to 179 degrees.

#include <cmath>

#include "model/pattern_table.h"

namespace testing_support {

// A bell of the given width in degrees around 0, between 1e-10 and 0.999 + 1e-10.
inline model::PatternTable BellCurve(double width) {
  model::PatternTable table;
  for (int i = 0; i < 360; ++i) {
    const double angle = i - 180;
    table.push_back({angle, std::exp(-angle * angle / (width * width)) * 0.999 + 1e-10});
  }
  return table;
}

}  // namespace testing_support
