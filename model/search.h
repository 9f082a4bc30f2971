#pragma once
// Pattern tables for the window, and the best-code search.

#include <string>
#include <vector>

namespace model {

// Rows of {angle in degrees, linear value}; rows with fewer than two values are ignored.
using PatternTable = std::vector<std::vector<double>>;

// 10^0.05: the amplitude ratio of 1 dB.
inline constexpr double MatchTolerance = 1.1220184543019633;
inline constexpr const char* NotFound = "NOT_FOUND";

// Whether the code is an entry of library.codes (exact, case-sensitive).
bool IsLibraryCode(const std::string& code);

// 360 rows {j - 180, value}: the library's curve of the code, or its formula.
void GetPatternTable(PatternTable& table, const std::string& code);

// The library code closest to the measurement that nowhere lies more than 1 dB below
// it, or "NOT_FOUND". frontOnly compares -90 to 89 degrees only.
std::string FindBestCode(const PatternTable& measured, bool frontOnly);

}  // namespace model
