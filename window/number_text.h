#pragma once
// The text of a number as a loaded workbook puts it into the pattern editors. No Qt.

#include <string>

namespace window {

// 15 significant digits, "." as the decimal mark, no thousands separator. Plain notation when the
// magnitude rounded to 15 digits is at least 1e-7 and below 1e15 ("-180", "0.95", "0.0000001"),
// exponent form otherwise ("1e-8", "2.5e20", "1e15"); trailing zeros dropped; zero and -0 give
// "0"; NaN and infinities give "".
std::string NumberText(double value);
// The same text appended to `text`, without a string of its own.
void AppendNumberText(double value, std::string& text);

}  // namespace window
