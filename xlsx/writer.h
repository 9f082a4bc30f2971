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
// notation whatever the process's locale. Throws Error, naming the path and giving the system's
// reason, when a position lies outside the sheet, a value is not finite (a workbook cannot store
// it as a number) or the file cannot be written; nothing is created or changed at the path then.
// libxlsxwriter prints its own failures on standard error as well ("[ERROR]..." lines); the
// exception's message carries the reason. The workbook is built in memory, read back, and then
// put in place as one step (platform::Replacement): a file that the user may not write is not
// replaced, the replacement keeps the replaced file's owner, permission bits and attributes as
// far as the system allows, and a symbolic link at the path stays a link to the file it names,
// which receives the workbook.
void WriteNumberWorkbook(const std::string& path, const std::vector<NumberCell>& cells);

}  // namespace xlsx
