#pragma once
// The rows and stored cells that a sheet hands over, and who takes them. No Qt.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/cells.h"

namespace xlsx {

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

// A stored cell as the streaming reader hands it over. The text views the reader's own storage
// and lives until the handler returns.
struct CellView {
  std::uint32_t column = 0;  // 1 for column "A"
  CellKind kind = CellKind::Empty;
  bool formula = false;   // the cell holds a formula; kind and value are its cached result
  double number = 0;      // Number, Boolean
  std::string_view text;  // SharedString, InlineString, String, Error, Date
  // SharedString: the entry's index in the table, for callers that would otherwise work on one
  // long shared text again for every cell that refers to it.
  std::uint32_t sharedIndex = 0;
};

// The same, owning its text.
struct Cell {
  std::uint32_t column = 0;
  CellKind kind = CellKind::Empty;
  bool formula = false;
  double number = 0;
  std::string text;
};

// A sheet row that stores at least one cell; its cells in column order.
struct Row {
  std::uint32_t number = 0;  // 1 for the top row
  std::vector<Cell> cells;
};

// Takes the rows of a sheet, top to bottom.
class RowHandler {
 public:
  virtual ~RowHandler() = default;
  virtual void Row(std::uint32_t number, std::span<const CellView> cells) = 0;
  // The sheet turned out to store rows or cells out of order: forget the rows handed over so
  // far; every row comes again, in order.
  virtual void Restart() = 0;
};

}  // namespace xlsx
