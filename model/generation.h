#pragma once
// Filling the library at start-up: load the cache file, or compute it on worker threads.

#include <string>

#include "model/library.h"

namespace model {

// Fills out with the library curve of a library code.
void ComputeLibraryPattern(const std::string& code, LibraryPattern& out);

// Makes sure the global library is loaded or generated (and saved), logging as it goes.
void InitPatternLibrary();

}  // namespace model
