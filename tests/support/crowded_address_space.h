#pragma once
// An address space that is capped and nearly all taken, for tests of memory bounds: a cap on
// its own is itself one of the bounds that the library is sized by.

#include <sys/mman.h>
#include <sys/resource.h>

#include <optional>
#include <stdexcept>

#include "tests/support/resource_limits.h"

namespace testing_support {

// The address space capped at `cap`, and all of it but `left` bytes taken by a mapping that
// nothing touches: what the bounds let through beyond `left` then fails to allocate at once,
// at no cost, instead of filling the machine's memory; the cap, above the bound under test,
// does not bound it.
class CrowdedAddressSpace {
 public:
  CrowdedAddressSpace(rlim_t cap, rlim_t left) {
    const rlim_t mapped = MappedBytes();
    if (cap > mapped + left) {
      bytes_ = cap - mapped - left;
      block_ = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (block_ == MAP_FAILED) throw std::runtime_error("cannot reserve the address space");
    }
    cap_.emplace(RLIMIT_AS, cap);
  }
  ~CrowdedAddressSpace() {
    cap_.reset();
    if (bytes_ > 0) munmap(block_, bytes_);
  }
  CrowdedAddressSpace(const CrowdedAddressSpace&) = delete;
  CrowdedAddressSpace& operator=(const CrowdedAddressSpace&) = delete;

 private:
  void* block_ = nullptr;
  std::size_t bytes_ = 0;
  std::optional<ScopedLimit> cap_;
};

}  // namespace testing_support
