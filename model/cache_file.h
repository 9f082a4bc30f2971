#pragma once
// The cache file of the pattern library: little-endian, an unsigned 64-bit count, then per
// code an unsigned 64-bit length, the code's bytes and its 360 values as IEEE binary16
// (value j at j - 180 degrees; each double narrowed to float, then truncated to binary16).

#include <string>

#include "model/library.h"

namespace model {

inline constexpr const char* CacheFileName = "Qivpatterns.bin";

// Where the file is written before it takes the path's name: unnamed, in the path's
// folder (in memory where the filesystem has no unnamed files), or always in memory, to be
// copied under a temporary name beside the path only once complete (for tests of that
// road).
enum class SaveTemporary { Unnamed, Named };

// Replaces the file as one step: a failed or killed save leaves the earlier file whole. A
// symbolic link at the path stays a link and the file it names receives the library.
// Throws std::runtime_error("Cannot open file for writing") when the file cannot be
// created or replaced, and std::runtime_error("Write failed: <reason>") when writing it
// fails; the path is then as it was.
void SavePatternLibrary(const std::string& path, const PatternLibrary& lib,
                        SaveTemporary temporary = SaveTemporary::Unnamed);

// True when the whole file was read and lib holds exactly its records. False for every
// other failure inside the reader (the file cannot be opened, is short or damaged, memory
// runs out while reading); lib is then as it was if the file was refused before reading,
// else no usable library. Only a failure to size the library for the file's record count
// reaches the caller: std::length_error when the library would not fit in the memory that
// the process may hold (SmallestMemoryBound: the machine's, its memory cgroups', its
// address-space and data limits; thrown before anything is allocated, naming the bound) or
// exceeds the largest list, std::bad_alloc when memory for it cannot be had.
bool LoadPatternLibrary(const std::string& path, PatternLibrary& lib);

}  // namespace model
