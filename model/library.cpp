#include "model/library.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace model {

PatternLibrary library;

namespace {

// Each curve (2,880 bytes, 45 cache lines) then starts on a line of its own, so that a
// block of eight values the search probes is one line.
constexpr std::size_t CacheLineBytes = 64;

}  // namespace

void* AllocateLibraryBlock(std::size_t bytes) {
  // Not advised as transparent huge pages (madvise MADV_HUGEPAGE): measured in fresh
  // processes, spaced as real starts are, they made both the load of the cache file and a
  // first start slower, in the median and in the worst case (load 409 against 250 ms, first
  // start 975 against 582 ms). On a virtual machine the kernel hands free 2 MiB blocks back
  // to the host, and a huge page taken from them is slow to touch again; on another machine
  // the compaction that gathers huge pages stalled some starts. bench/startup_bench.cpp
  // repeats the comparison.
  const std::size_t rounded = (bytes + CacheLineBytes - 1) / CacheLineBytes * CacheLineBytes;
  void* block = std::aligned_alloc(CacheLineBytes, rounded == 0 ? CacheLineBytes : rounded);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void FreeLibraryBlock(void* block, std::size_t) noexcept { std::free(block); }

std::uint64_t CodeKey(const std::string& code) {
  constexpr std::size_t MaxPacked = 7;
  if (code.size() > MaxPacked) return ~std::uint64_t{0};
  std::uint64_t key = std::uint64_t{code.size()} << 56;
  for (std::size_t i = 0; i < code.size(); ++i) {
    key |= std::uint64_t{static_cast<unsigned char>(code[i])} << (8 * i);
  }
  return key;
}

void IndexCodes(PatternLibrary& lib) {
  lib.keys.resize(lib.codes.size());
  for (std::size_t i = 0; i < lib.codes.size(); ++i) lib.keys[i] = CodeKey(lib.codes[i]);
}

PatternSummary Summarise(const LibraryPattern& pattern) {
  PatternSummary summary;
  for (int j = 0; j < PatternSize; ++j) summary.Add(j, pattern[j]);
  return summary;
}

}  // namespace model
