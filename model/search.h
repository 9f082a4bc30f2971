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

// The codes that a search thread takes at a time: small enough that a thread the system
// deschedules holds up little of the search, large enough that taking them costs nothing.
inline constexpr std::size_t SearchBlockCodes = 1024;

// The library code closest to the measurement that nowhere lies more than 1 dB below
// it, or "NOT_FOUND". frontOnly compares -90 to 89 degrees only.
// Scans the library on as many threads as this thread may use CPUs (UsableCpus), a small
// library on the calling thread alone; returns once the scan is done.
std::string FindBestCode(const PatternTable& measured, bool frontOnly);
// The same search on at most `threads` threads, the calling thread among them, which take
// the library in blocks of `blockCodes` codes as each becomes free. The helper threads are
// started by the first search that wants them and kept, parked, for later searches. The
// answer does not depend on the number of threads, on the block size, or on which thread
// takes which block. Returns once every block taken is done; a helper that wakes later
// finds nothing left and reads nothing.
std::string FindBestCode(const PatternTable& measured, bool frontOnly, unsigned threads,
                         std::size_t blockCodes = SearchBlockCodes);
// The threads of FindBestCode for a library of `count` codes where `reported` CPUs may be
// used (UsableThreads: 4 where none is reported): as many as have enough codes to be worth
// starting, at least 1.
unsigned SearchThreadCount(unsigned reported, std::size_t count);

// What the threads of a search do, for tests that watch or steer them: the order in which
// helper threads take tasks is the system's to choose, so a fault that shows only in some
// orders needs a test that can bring one about.
enum class SearchStep {
  Offered,  // the calling thread offers the search to n helper threads (0: it runs alone)
  Task,     // this thread takes task n: tasks 0 to blocks - 1 look first at every 32nd code
            // of each block of the library in order, tasks blocks to 2 blocks - 1 make the
            // full passes over the same blocks
  Waits,    // the calling thread, its tasks done and n tasks done in all, sleeps until
            // the others' are done too
};
using SearchObserver = void (*)(SearchStep step, std::size_t n);
// Calls observer, on the thread concerned, at every step of later searches (nullptr: none,
// as in the program). A test sets it between its searches.
void ObserveSearches(SearchObserver observer);

}  // namespace model
