/*
 * Converts between cell references and 1-based positions, and reads cell texts as unsigned or
 * decimal numbers. Each parser gives nothing, never a partial value, unless the whole text fits
 * its form. ParseCellReference takes its row from ParseUnsigned, and ParseDecimalNumber trims with
 * TrimBlanks. ParseDecimalNumber checks the text's form by hand before std::from_chars converts
 * it.
 */
#include "xlsx/cells.h"

#include <charconv>
#include <limits>

namespace xlsx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Leading zeros pass here, so "007" gives 7; ParseCellReference refuses them itself.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<CellPosition> ParseCellReference(std::string_view reference) {
  std::size_t letters = 0;
  std::uint32_t column = 0;
  while (letters < reference.size() && reference[letters] >= 'A' && reference[letters] <= 'Z') {
    // A fourth letter is refused before it is added. The longest column, "XFD", is 24*676 + 6*26 +
    // 4 = 16384.
    if (letters == 3) return std::nullopt;
    column = column * 26 + static_cast<std::uint32_t>(reference[letters] - 'A' + 1);
    ++letters;
  }
  if (letters == 0 || column > MaxColumnNumber) return std::nullopt;
  const std::string_view digits = reference.substr(letters);
  // "A0" and "A01" are refused here, before any row is read.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::optional<std::uint64_t> row = ParseUnsigned(digits, MaxRowNumber);
  if (!row) return std::nullopt;
  return CellPosition{static_cast<std::uint32_t>(*row), column};
}

std::string CellReference(CellPosition position) {
  std::string letters;
  // Columns have no zero digit: 28 gives 'A' + 27 % 26 = 'B', then (28 - 1) / 26 = 1 gives 'A', so
  // "AB".
  for (std::uint32_t column = position.column; column > 0; column = (column - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  }
  return letters + std::to_string(position.row);
}

std::optional<double> ParseDecimalNumber(std::string_view text) {
  text = TrimBlanks(text);
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t mantissaStart = at;

  // Where the first significant digit stands relative to the point, for over- and underflow:
  // counted whole, since a text of millions of digits moves it by millions of places.
  std::int64_t integerDigits = 0, leadingFractionZeros = 0;
  bool seenNonZero = false, seenDigit = false;
  // integerDigits counts integer digits from the first nonzero one, so "007.5" counts 1.
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    seenDigit = true;
    if (text[at] != '0') seenNonZero = true;
    if (seenNonZero) ++integerDigits;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      seenDigit = true;
      if (text[at] != '0') seenNonZero = true;
      // For "0.003" this counts the two zeros before the 3.
      if (!seenNonZero) ++leadingFractionZeros;
    }
  }
  if (!seenDigit) return std::nullopt;
  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
      negativeExponent = text[at++] == '-';
    if (at == text.size() || !IsDigit(text[at])) return std::nullopt;
    // Beyond any text's length the exponent alone decides, so it may stop growing there.
    constexpr std::int64_t ExponentBound = std::int64_t{1} << 52;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      // The exponent stops growing at ExponentBound, so millions of digits cannot overflow the
      // int64.
      if (exponent < ExponentBound) exponent = exponent * 10 + (text[at] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + mantissaStart;
  // When the text is signed, mantissaStart is 1, so first lands on the '-'.
  if (negative) --first;  // from_chars takes "-" but not "+"
  const std::from_chars_result result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // For "1e400": 1 + 400 = 401 > 0 gives infinity. For "0.001e-400": -400 - 2 = -402 gives zero.
    const std::int64_t decimalExponent =
        integerDigits > 0 ? exponent + integerDigits : exponent - leadingFractionZeros;
    value = decimalExponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  // Any text that from_chars rejects, or does not read to its end, gives nothing.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace xlsx
