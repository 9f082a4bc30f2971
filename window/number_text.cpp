#include "window/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace window {
namespace {

constexpr int SignificantDigits = 15;
constexpr int SmallestPlainExponent = -7;  // 1e-7 is still written plainly
constexpr int LargestPlainExponent = 14;   // 1e15 takes the exponent form

// A finite, non-zero value rounded to at most 15 significant digits: d.ddd × 10^exponent.
struct Decimal {
  bool negative = false;
  char digits[24] = {};
  int count = 0;  // digits in use, trailing zeros dropped
  int exponent = 0;
};

// Reads to_chars' scientific text ("-d.ddde-08") into a decimal.
Decimal ReadScientific(const char* begin, const char* end) {
  Decimal d;
  const char* at = begin;
  d.negative = *at == '-';
  if (d.negative) ++at;
  for (; *at != 'e'; ++at) {
    if (*at != '.') d.digits[d.count++] = *at;
  }
  ++at;
  if (*at == '+') ++at;
  std::from_chars(at, end, d.exponent);
  return d;
}

// Correctly rounded by to_chars with a precision: exact for every value, and slow.
Decimal RoundedExactly(double value) {
  char buffer[64];
  const std::to_chars_result result = std::to_chars(
      buffer, buffer + sizeof buffer, value, std::chars_format::scientific, SignificantDigits - 1);
  return ReadScientific(buffer, result.ptr);
}

// Powers of ten, from 1 up; those above 1e22 are not exact, which the margin they serve allows.
constexpr std::array<double, 41> PowersOfTen = [] {
  std::array<double, 41> powers{};
  double power = 1;
  for (double& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// The same digits from the shortest text that reads back as the value, which is several times
// quicker to find (a loaded workbook of a million rows makes that felt). The value lies within
// half a unit in the last place of that text, a fraction of half a step of 15 digits, so both
// round alike, except near a midpoint between two 15-digit numbers: there, and for subnormal
// values, which carry fewer digits than this needs, the answer is false.
bool RoundedFromShortest(double value, Decimal& d) {
  if (std::abs(value) < std::numeric_limits<double>::min()) return false;
  char buffer[40];
  const std::to_chars_result shortest =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  d = ReadScientific(buffer, shortest.ptr);
  if (d.count > SignificantDigits) {
    // Where the digits beyond the 15th put the shortest text between two 15-digit numbers (0 on
    // the lower, 1 on the upper), and how far from the shortest text the value may lie, both in
    // steps of 15 digits; twice that distance is kept from the midpoint.
    double tail = 0;
    double scale = 0.1;
    for (int i = SignificantDigits; i < d.count; ++i, scale /= 10)
      tail += (d.digits[i] - '0') * scale;
    const int shift = SignificantDigits - 1 - d.exponent;
    if (shift < 0 || shift >= static_cast<int>(PowersOfTen.size())) return false;
    const double magnitude = std::abs(value);
    const double unit = std::nextafter(magnitude, HUGE_VAL) - magnitude;
    if (!(std::abs(tail - 0.5) > unit * PowersOfTen[static_cast<std::size_t>(shift)])) return false;
    d.count = SignificantDigits;
    if (tail > 0.5) {
      int i = d.count - 1;
      while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
      if (i >= 0) {
        ++d.digits[i];
      } else {
        d.digits[0] = '1';
        d.count = 1;
        ++d.exponent;
      }
    }
  }
  return true;
}

void AppendForm(Decimal d, std::string& text) {
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  if (d.negative) text += '-';
  if (d.exponent < SmallestPlainExponent || d.exponent > LargestPlainExponent) {
    text += d.digits[0];
    if (d.count > 1) {
      text += '.';
      text.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    text += 'e';
    char exponent[8];
    const std::to_chars_result written =
        std::to_chars(exponent, exponent + sizeof exponent, d.exponent);
    text.append(exponent, written.ptr);
  } else if (d.exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    text.append(d.digits, static_cast<std::size_t>(d.count));
  } else {
    const int integerDigits = d.exponent + 1;
    if (d.count <= integerDigits) {
      text.append(d.digits, static_cast<std::size_t>(d.count));
      text.append(static_cast<std::size_t>(integerDigits - d.count), '0');
    } else {
      text.append(d.digits, static_cast<std::size_t>(integerDigits));
      text += '.';
      text.append(d.digits + integerDigits, static_cast<std::size_t>(d.count - integerDigits));
    }
  }
}

}  // namespace

void AppendNumberText(double value, std::string& text) {
  if (!std::isfinite(value)) return;
  if (value == 0) {
    text += '0';
    return;
  }
  Decimal d;
  if (!RoundedFromShortest(value, d)) d = RoundedExactly(value);
  AppendForm(d, text);
}

std::string NumberText(double value) {
  std::string text;
  AppendNumberText(value, text);
  return text;
}

}  // namespace window
