#pragma once
// Streaming a worksheet part into rows of stored cells. No Qt.

#include <string>

#include "xlsx/package.h"
#include "xlsx/rows.h"
#include "xlsx/shared_strings.h"

namespace xlsx {

// Hands the rows of the sheet part to the handler, top to bottom. A sheet in order (every cell
// after the one before it, as files store them) is handed over as it streams by; one out of
// order is read again, its kept cells sorted in memory, and handed over after a Restart.
void ReadSheetRows(const package::Package& package, const SharedStrings& sharedStrings,
                   const std::string& partName, std::size_t cellsPerRow, RowHandler& handler);

}  // namespace xlsx
