#pragma once
// The pattern library: the codes, their curves and what the search knows of them.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace model {

inline constexpr int PatternSize = 360;  // values at -180 to 179 degrees
using LibraryPattern = std::array<double, PatternSize>;

// Blocks that start on a cache line, on ordinary pages.
void* AllocateLibraryBlock(std::size_t bytes);
void FreeLibraryBlock(void* block, std::size_t bytes) noexcept;

// Growing the patterns leaves new entries uninitialised: every entry is written in full
// right after (by the generation workers or the cache reader), and zeroing 970 MB first
// on one thread would cost more than computing it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLibraryBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeLibraryBlock(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// What the search can know of a curve without reading it.
struct PatternSummary {
  static constexpr int FrontBegin = 90;  // -90 degrees
  static constexpr int FrontEnd = 270;   // 90 degrees, exclusive

  double lowest = std::numeric_limits<double>::infinity();  // the smallest value, NaNs aside
  double squares = 0;                                       // the sum of the squared values
  double frontSquares = 0;                                  // the same over -90 to 89 degrees

  void Add(int j, double v) {
    lowest = v < lowest ? v : lowest;
    squares += v * v;
    if (j >= FrontBegin && j < FrontEnd) frontSquares += v * v;
  }
};

PatternSummary Summarise(const LibraryPattern& pattern);

struct PatternLibrary {
  std::vector<std::string> codes;
  // patterns[i][j]: code i at j - 180 degrees
  std::vector<LibraryPattern, UninitialisedAllocator<LibraryPattern>> patterns;
  // summaries[i] of patterns[i] let the search rule out most curves without reading
  // them. Kept by generation and loading; empty when unknown, and then the search reads
  // every curve.
  std::vector<PatternSummary> summaries;
  // keys[i]: codes[i] packed into one word (CodeKey), so that looking a code up scans
  // 8 bytes per entry instead of a string. Kept with codes; empty when unknown.
  std::vector<std::uint64_t> keys;
};

// What the library holds per entry, besides the characters of a code too long for its
// string object: the curve, the code's string object, its summary and its key.
inline constexpr std::size_t LibraryBytesPerEntry =
    sizeof(LibraryPattern) + sizeof(std::string) + sizeof(PatternSummary) + sizeof(std::uint64_t);

// A code of up to seven bytes with its length in the top byte; longer codes share one key
// and must be compared as text.
std::uint64_t CodeKey(const std::string& code);
// Sets lib.keys from lib.codes.
void IndexCodes(PatternLibrary& lib);

// The one library of the process: filled once at start-up, read-only afterwards.
extern PatternLibrary library;

}  // namespace model
