#pragma once
// Writing a new .xlsx workbook of one sheet ("Sheet1") that holds numeric cells. No Qt.

#include <cstdint>
#include <string>
#include <vector>

#include "xlsx/cells.h"
#include "xlsx/error.h"

namespace xlsx {

struct NumberCell {
  CellPosition position;  // 1-based row and column
  double value = 0;
};

// Writes a workbook with one sheet holding exactly the given cells, replacing a file of that
// name. Numbers are stored with 16 significant digits (libxlsxwriter's precision), in the "C"
// notation whatever the process's locale. Throws Error, naming the path, when a position lies
// outside the sheet, a value is not finite (a workbook cannot store it as a number) or the file
// cannot be written; nothing is created or changed at the path then. The workbook is written
// beside the path and renamed over it when complete.
void WriteNumberWorkbook(const std::string& path, const std::vector<NumberCell>& cells);

}  // namespace xlsx
