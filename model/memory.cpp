#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "model/library.h"

namespace model {
namespace {

constexpr std::size_t HugePageBytes = std::size_t{2} << 20;
constexpr std::size_t CacheLineBytes = 64;

std::size_t RoundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

void* AllocateLibraryBlock(std::size_t bytes) {
  // Small blocks still start on a cache line, so that each curve's blocks of eight
  // values are single lines.
  const std::size_t alignment = bytes >= HugePageBytes ? HugePageBytes : CacheLineBytes;
  void* block = std::aligned_alloc(alignment, RoundUp(bytes == 0 ? 1 : bytes, alignment));
  if (block == nullptr) throw std::bad_alloc();
  if (alignment == HugePageBytes) madvise(block, RoundUp(bytes, alignment), MADV_HUGEPAGE);
  return block;
}

void FreeLibraryBlock(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace model
