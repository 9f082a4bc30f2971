#pragma once
// The pattern library and its cache file.

#include <array>
#include <string>
#include <vector>

namespace model {

inline constexpr int PatternSize = 360;  // values at -180 to 179 degrees
using LibraryPattern = std::array<double, PatternSize>;

struct PatternLibrary {
  std::vector<std::string> codes;
  std::vector<LibraryPattern> patterns;  // patterns[i][j]: code i at j - 180 degrees
};

// The one library of the process: filled once at start-up, read-only afterwards.
extern PatternLibrary library;

inline constexpr const char* CacheFileName = "Qivpatterns.bin";

// Throws std::runtime_error("Cannot open file for writing") when the file cannot be
// created or replaced, and a std::runtime_error when writing it fails.
void SavePatternLibrary(const std::string& path, const PatternLibrary& lib);

// True when the whole file was read and lib holds exactly its records; false when the
// file cannot be opened or is short. A genuine failure to allocate reaches the caller.
bool LoadPatternLibrary(const std::string& path, PatternLibrary& lib);

}  // namespace model
