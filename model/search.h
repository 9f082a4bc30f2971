#pragma once
// Pattern tables for the window, and the best-code search.

#include <cstddef>
#include <string>
#include <vector>

#include "model/pattern_table.h"

namespace model {

// 10^0.05: the amplitude ratio of 1 dB.
inline constexpr double MatchTolerance = 1.1220184543019633;
inline constexpr const char* NotFound = "NOT_FOUND";

// Whether the code is an entry of library.codes (exact, case-sensitive).
bool IsLibraryCode(const std::string& code);

// 360 rows {j - 180, value}: the library's curve of the code, or its formula.
void GetPatternTable(PatternTable& table, const std::string& code);

// The library code closest to the measurement that nowhere lies more than 1 dB below
// it, or "NOT_FOUND". frontOnly compares -90 to 89 degrees only.
// Scans the library on as many threads as this thread may use CPUs (UsableCpus), a small
// library on the calling thread alone; returns once the scan is done.
std::string FindBestCode(const PatternTable& measured, bool frontOnly);
// The same search over `threads` contiguous ranges of the library, the first on the calling
// thread and each other on a thread of its own. The answer does not depend on the number.
std::string FindBestCode(const PatternTable& measured, bool frontOnly, unsigned threads);
// The threads of FindBestCode for a library of `count` codes where `reported` CPUs may be
// used (UsableThreads: 4 where none is reported): as many as have enough codes to be worth
// starting, at least 1.
unsigned SearchThreadCount(unsigned reported, std::size_t count);

}  // namespace model
