// The number text of a loaded workbook: 15 significant digits, plain or exponent form.

#include "window/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Case {
  double value;
  std::string text;
};

TEST(NumberText, FifteenDigitsInPlainOrExponentForm) {
  const std::vector<Case> cases = {
      {-180, "-180"},      {0.95, "0.95"}, {1.0 / 3.0, "0.333333333333333"},
      {1e-7, "0.0000001"}, {1e-8, "1e-8"}, {1e-10, "1e-10"},
      {2.5e20, "2.5e20"},  {1e15, "1e15"},
  };
  for (const Case& c : cases) EXPECT_EQ(window::NumberText(c.value), c.text) << c.text;
}

TEST(NumberText, FollowsTheRulesAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {inf, ""},
      {-inf, ""},
      {179, "179"},
      {100, "100"},
      {0.5, "0.5"},
      {-0.125, "-0.125"},
      {0.1 + 0.2, "0.3"},
      {1234567.5, "1234567.5"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.0, "999999999999999"},
      {9.999999999999999e14, "1e15"},  // rounds to 15 digits first, then takes the exponent form
      {9.9999999999999995e-8, "0.0000001"},  // rounds up into the plain range
      {9.99999999999999e-8, "9.99999999999999e-8"},
      {1.5e-7, "0.00000015"},
      {-2.5e-20, "-2.5e-20"},
      {1e100, "1e100"},
      {1.25e15, "1.25e15"},
      {0.1234567890123456789, "0.123456789012346"},
      {12345678901234567890.0, "1.23456789012346e19"},
      {DBL_MAX, "1.79769313486232e308"},
      {5e-324, "4.94065645841247e-324"},
      {1e-10, "1e-10"},
  };
  for (const Case& c : cases) EXPECT_EQ(window::NumberText(c.value), c.text) << c.text;
}

}  // namespace
