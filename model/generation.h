#pragma once
// Filling the library at start-up: load the cache file, or compute it on worker threads.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "model/library.h"
#include "model/threads.h"

namespace model {

// Fills out with the vertical cut of the antenna that the two codes describe: out[j] is
// the linear value 10^(-loss / 20) of AttenuationDb straight ahead (azimuths 0, antenna
// elevation 0) towards the elevation j - 180 degrees.
void ComputeVerticalCut(const std::string& horizontalCode, const std::string& verticalCode,
                        LibraryPattern& out);

// Fills out with the library curve of a code: for the "P" group (and "TA") the vertical
// cut with the omnidirectional horizontal code, else PatternValue.
void ComputeLibraryPattern(const std::string& code, LibraryPattern& out);

// The number of workers for count codes when the platform reports `reported` threads:
// UsableThreads, never more than the codes. WorkerRanges shares the codes out.
unsigned WorkerCount(unsigned reported, std::size_t count);

// Replaces lib by the curves of codes, computed on `threads` workers; the calling thread
// computes the share of any worker that the system gives no thread. Values are
// bit-identical to ComputeLibraryPattern. Throws what the workers or the allocation threw.
void GenerateLibrary(const std::vector<std::string>& codes, PatternLibrary& lib, unsigned threads);

// Makes sure the global library is loaded or generated (and saved), logging as it goes.
void InitPatternLibrary();

}  // namespace model
