#pragma once
// Flat curves and measurements for the search's tests: their distances are plain to work
// out, and a library of them has as many codes as a test needs.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <utility>

#include "model/model.h"

namespace testing_support {

inline model::LibraryPattern Constant(double v) {
  model::LibraryPattern p;
  p.fill(v);
  return p;
}

// A measurement of v at the whole degrees 0 to 359.
inline model::PatternTable Flat(double v) {
  model::PatternTable measured;
  for (int d = 0; d < 360; ++d) measured.push_back({double(d), v});
  return measured;
}

// Replaces the global library by `codes` flat curves ("0", "1", ...) at levels drawn from
// [low, 1), without summaries, so that a search reads every curve.
inline void UseFlatLibrary(std::size_t codes, double low = 0.3) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> level(low, 1.0);
  model::library = {};
  for (std::size_t i = 0; i < codes; ++i) {
    model::library.codes.push_back(std::to_string(i));
    model::library.patterns.push_back(Constant(level(random)));
  }
}

// A test that replaces the global library: it is restored afterwards.
class OwnLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::move(model::library); }
  void TearDown() override { model::library = std::move(saved_); }

 private:
  model::PatternLibrary saved_;
};

}  // namespace testing_support
