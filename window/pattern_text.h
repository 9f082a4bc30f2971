#pragma once
// Measured pattern texts: one "angle value" line per measurement, turned into a table of
// one row per whole degree. Nothing here needs a widget.

#include <string_view>

#include "model/pattern_table.h"

namespace window {

// The example patterns that the editors hold when the window opens.
inline constexpr std::string_view HorizontalExample =
    "0 1\n10 0.95\n20 0.9\n30 0.8\n40 0.65\n60 0.4\n70 0.2\n80 0.1\n90 0.05\n"
    "270 0.05\n280 0.1\n290 0.2\n300 0.4\n320 0.65\n330 0.8\n340 0.9\n350 0.95\n";
inline constexpr std::string_view VerticalExample =
    "180 0\n340 0.2\n350 0.6\n355 0.9\n0 1\n5 0.9\n10 0.6\n20 0.2\n";

// The characters that may be typed into a pattern editor: the character itself when it
// is allowed, 0 when the keystroke is to be dropped.
int PatternCharFilter(int c);

// A number at the start of a token, read the same way whatever the user's locale:
// optional white space and sign, decimal digits with "." and an optional exponent.
// Reading stops at the first character that does not fit; no number at all reads 0.
double ReadNumber(std::string_view token);

// The rows {angle, value} of every line that holds at least two tokens (separated by
// blanks, tabs or semicolons), in text order, not yet resampled.
model::PatternTable ParsePatternLines(std::string_view text);

// Brings the angles into 0..360, sorts them (of equal angles the later row wins), closes
// the circle and interpolates linearly to the rows {d, value} for d = 0 to 359. An empty
// table stays empty; a table without a usable row is left as it is.
void ResampleTo360(model::PatternTable& table);

}  // namespace window
