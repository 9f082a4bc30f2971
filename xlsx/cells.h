#pragma once
// Cell positions, cell references and the texts of cells, shared by the reader, the writer and
// the window. No Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx {

inline constexpr std::uint32_t MaxRowNumber = 1'048'576;
inline constexpr std::uint32_t MaxColumnNumber = 16'384;  // "XFD"

struct CellPosition {
  std::uint32_t row = 0;     // 1-based
  std::uint32_t column = 0;  // 1-based
  friend bool operator==(const CellPosition&, const CellPosition&) = default;
};

// "B7" -> {7, 2}. Column letters "A" to "XFD" in upper case, then a row from 1 to 1048576 without
// leading zeros; anything else (blanks, "$", lower case, garbage) gives nothing.
std::optional<CellPosition> ParseCellReference(std::string_view reference);

// "B7" from {7, 2}; the position must lie inside the sheet's limits.
std::string CellReference(CellPosition position);

// The blanks around numbers, in cell texts and in typed pattern texts alike: those of the C
// locale's isspace. XML text can hold only four of them (vertical tab and form feed are no XML
// characters), so in a workbook they are exactly XML's white space.
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimBlanks(std::string_view text);

// The number that a text spells when the whole text, trimmed of blanks, is a decimal number: an
// optional sign, digits with an optional "." (or "." and digits), an optional exponent ("e" or
// "E", optional sign, digits). "12.5", "-3", "+.5", "1e-8". Anything else ("", "1,5", "0x10",
// "inf", "nan", "12 kg") gives nothing. Magnitudes beyond the double range give an infinity,
// those below it a zero of the sign.
std::optional<double> ParseDecimalNumber(std::string_view text);

// Digits only, no sign, no blanks; nothing when the value exceeds max.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max);

}  // namespace xlsx
