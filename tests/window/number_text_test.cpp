// The number text of a loaded workbook: 15 significant digits, plain or exponent form.

#include "window/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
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

// printf's text with 15 significant digits (correctly rounded by the C library, a second
// implementation) in the forms of NumberText: the exponent without "+" and leading zeros, and
// the exponents -5 to -7, which %g writes in exponent form, written plainly.
std::string PrintfText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text = buffer;
  std::replace(text.begin(), text.end(), ',', '.');  // whatever the locale
  const std::size_t mark = text.find('e');
  if (mark == std::string::npos) return text;
  const int exponent = std::stoi(text.substr(mark + 1));
  std::string mantissa = text.substr(0, mark);
  if (exponent < -7 || exponent > 14) return mantissa + "e" + std::to_string(exponent);
  const bool negative = mantissa.front() == '-';
  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return (negative ? "-0." : "0.") + std::string(-exponent - 1, '0') + digits;
}

// The quick road through the shortest text must round as the exact one does, also next to the
// midpoints between two 15-digit numbers, for subnormal values and across every magnitude.
TEST(NumberText, RoundsAsTheCLibraryDoesForEveryKindOfValue) {
  std::mt19937_64 random(20261217);
  std::vector<double> values = {0.99999999999999994,     999999999999999.5,
                                9999999999999995.0,      1234567890123455.0,
                                2.2250738585072014e-308, 7.2278722455440163e-310};
  for (int i = 0; i < 20000; ++i) {
    const double unit = static_cast<double>(random() >> 11) / 9007199254740992.0;
    const int decade = static_cast<int>(random() % 640) - 330;
    values.push_back(unit * std::pow(10.0, decade));
    // Sixteen digits ending in 5: midway between two 15-digit numbers, or as near as a double
    // gets, and its neighbours.
    const double midway = static_cast<double>((random() % 1'000'000'000'000'000u) * 10 + 5) *
                          std::pow(10.0, decade % 300 - 15);
    values.push_back(midway);
    values.push_back(-std::nextafter(midway, 0.0));
    values.push_back(std::nextafter(midway, HUGE_VAL));
    const std::uint64_t bits = random();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
  }
  int mismatches = 0;
  for (const double v : values) {
    if (!std::isfinite(v) || v == 0) continue;
    if (window::NumberText(v) != PrintfText(v) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << v << ": " << window::NumberText(v) << " against "
                    << PrintfText(v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NumberText, AppendsTheSameText) {
  std::string text = "x ";
  window::AppendNumberText(-2.5e-20, text);
  window::AppendNumberText(std::numeric_limits<double>::quiet_NaN(), text);
  text += ' ';
  window::AppendNumberText(0.95, text);
  EXPECT_EQ(text, "x -2.5e-20 0.95");
}

}  // namespace
