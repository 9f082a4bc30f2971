#pragma once
// The pattern rules of workbooks over the xlsx reader and writer. No Qt.

#include <string>

#include "model/pattern_table.h"

namespace window {

struct PatternTexts {
  std::string horizontal, vertical;
};

// Reads the active sheet whole and returns the texts for the horizontal and the vertical pattern
// editor. Of each row's stored cells (whatever their columns), positions 1-2 give a horizontal
// line and positions 3-4 a vertical one when both cells of the pair give a number: a number or a
// formula's cached number as stored, a truth value as 1 or 0, a text (shared, inline or a
// formula's cached text) only when the whole text, trimmed of blanks, is a decimal number; error
// values and cells without a value give none. A line is NumberText of the two numbers joined by
// one blank; lines are joined by "\n", none after the last. Throws an std::exception-derived
// xlsx::Error that names the file on every failure, and then returns nothing.
PatternTexts ReadPatternWorkbook(const std::string& path);

// Writes a new workbook of one sheet: sheet row r holds row r-1 of horizontal in columns "A"-"B"
// and of vertical in "C"-"D", numeric cells, no header, as far as the longer table reaches; a
// table row with fewer than two values leaves its two cells absent, values after the second are
// not written. Replaces a file of that name. Throws xlsx::Error naming the file on failure.
void WritePatternWorkbook(const std::string& path, const model::PatternTable& horizontal,
                          const model::PatternTable& vertical);

}  // namespace window
