#include <cstdlib>
#include <new>

#include "model/library.h"

namespace model {
namespace {

// Each curve (2,880 bytes, 45 cache lines) then starts on a line of its own, so that a
// block of eight values the search probes is one line.
constexpr std::size_t CacheLineBytes = 64;

}  // namespace

void* AllocateLibraryBlock(std::size_t bytes) {
  const std::size_t rounded = (bytes + CacheLineBytes - 1) / CacheLineBytes * CacheLineBytes;
  void* block = std::aligned_alloc(CacheLineBytes, rounded == 0 ? CacheLineBytes : rounded);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void FreeLibraryBlock(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace model
