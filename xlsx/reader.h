#pragma once
// Reading the active sheet of an .xlsx workbook: its stored cells, row by row, with their kinds
// and values. No Qt.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "xlsx/error.h"
#include "xlsx/rows.h"

namespace xlsx {

struct ReadLimits {
  // What a read holds at once besides the rows it hands over: the shared-string table, the texts
  // of the cells it is reading, and, for a sheet that stores its rows or cells out of order
  // (which no common program writes), the cells that wait to be sorted. A file that needs more is
  // refused. A sheet in order is streamed and holds next to nothing, whatever its size; 32 MiB
  // hold a shared-string table of a million texts of 20 characters (8 bytes an entry besides
  // the text).
  std::uint64_t maxHeldBytes = std::uint64_t{32} << 20;
  // Of every row only the first this many stored cells are handed over; the others are checked
  // but neither kept nor resolved.
  std::size_t cellsPerRow = std::numeric_limits<std::size_t>::max();
};

// The rows of the workbook's active sheet (workbook.xml's first workbookView's activeTab, an
// index into its list of sheets; else the first sheet) from top to bottom. Only rows that store
// a cell are handed over, and of each row only its stored cells, in column order. When the file
// repeats a cell reference, the last of its cells counts. Throws Error on every failure; rows
// handed over before a failure are to be dropped.
void ReadActiveSheet(const std::string& path, RowHandler& handler, const ReadLimits& limits = {});

// All rows at once: for small sheets, and for tests.
std::vector<Row> ReadActiveSheet(const std::string& path, const ReadLimits& limits = {});

}  // namespace xlsx
