#include "window/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace window {
namespace {

constexpr int SignificantDigits = 15;
constexpr int SmallestPlainExponent = -7;  // 1e-7 is still written plainly
constexpr int LargestPlainExponent = 14;   // 1e15 takes the exponent form

}  // namespace

std::string NumberText(double value) {
  if (!std::isfinite(value)) return {};
  if (value == 0) return "0";

  // "d.dddddddddddddde±x": correctly rounded to 15 significant digits, whatever the locale.
  char buffer[64];
  const std::to_chars_result result = std::to_chars(
      buffer, buffer + sizeof buffer, value, std::chars_format::scientific, SignificantDigits - 1);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = scientific.front() == '-';
  const std::size_t exponentMark = scientific.find('e');
  std::string digits;  // the significant digits, without the point
  for (char c : scientific.substr(negative ? 1 : 0, exponentMark - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string_view exponentText = scientific.substr(exponentMark + 1);  // "-08", "+20"
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string text = negative ? "-" : "";
  if (exponent < SmallestPlainExponent || exponent > LargestPlainExponent) {
    text += digits.front();
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += 'e';
    text += std::to_string(exponent);
  } else if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
      text += digits;
      text.append(integerDigits - digits.size(), '0');
    } else {
      text.append(digits, 0, integerDigits);
      text += '.';
      text.append(digits, integerDigits);
    }
  }
  return text;
}

}  // namespace window
