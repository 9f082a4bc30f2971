#pragma once
// Reading the active sheet of an .xlsx workbook: its stored cells, row by row, with their kinds
// and values. No Qt.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx {

// Every failure of reading or writing a workbook. The message says what went wrong and with
// which file.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a stored cell holds. For a formula cell (Cell::formula) it is the kind of the result that
// the file caches; a formula without a cached result is Empty.
enum class CellKind {
  Empty,         // stored without a value (only formatted, or a formula without a cached result)
  Number,        // t="n" or no t: Cell::number (dates stored as serial numbers included)
  Boolean,       // t="b": Cell::number is 1 or 0
  SharedString,  // t="s": Cell::text is the entry of the shared-string table
  InlineString,  // t="inlineStr": Cell::text
  String,        // t="str": a text kept in the cell itself, usually a formula's cached text
  Error,         // t="e": Cell::text is the error value, e.g. "#DIV/0!"
  Date,          // t="d": Cell::text is the ISO 8601 date text as stored
};

struct Cell {
  std::uint32_t column = 0;  // 1 for column "A"
  CellKind kind = CellKind::Empty;
  bool formula = false;  // the cell holds a formula; kind and value are its cached result
  double number = 0;     // Number, Boolean
  std::string text;      // SharedString, InlineString, String, Error, Date
};

// A sheet row that stores at least one cell; its cells in column order.
struct Row {
  std::uint32_t number = 0;  // 1 for the top row
  std::vector<Cell> cells;
};

inline constexpr std::uint32_t MaxRowNumber = 1'048'576;
inline constexpr std::uint32_t MaxColumnNumber = 16'384;  // "XFD"

struct ReadLimits {
  // An XML part that inflates to more than this is refused: parsed, a part takes many
  // times its size in memory, so a zip bomb could otherwise take the machine's. 32 MiB
  // of sheet holds over a million cells; a measured pattern needs a few thousand.
  std::uint64_t maxPartBytes = std::uint64_t{32} << 20;
};

// The rows of the workbook's active sheet (workbook.xml's first workbookView's activeTab, an
// index into its list of sheets; else the first sheet) from top to bottom. Only rows that store
// a cell are yielded, and of each row only its stored cells, in column order. When the file
// repeats a cell reference, the last of its cells counts. Throws Error on every failure.
std::vector<Row> ReadActiveSheet(const std::string& path, const ReadLimits& limits = {});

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

// The number that a text spells when the whole text, trimmed of blanks (space, tab, CR, LF), is
// a decimal number: an optional sign, digits with an optional "." (or "." and digits), an
// optional exponent ("e" or "E", optional sign, digits). "12.5", "-3", "+.5", "1e-8". Anything
// else ("", "1,5", "0x10", "inf", "nan", "12 kg") gives nothing. Magnitudes beyond the double
// range give an infinity, those below it a zero of the sign.
std::optional<double> ParseDecimalNumber(std::string_view text);

}  // namespace xlsx
