#pragma once
// Resource limits for tests that make allocation or writing fail on purpose.

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testing_support {

// Sanitizers reserve terabytes of address space up front, so a cap cannot work there.
inline constexpr bool SanitizerReservesAddressSpace =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// UndefinedBehaviorSanitizer, which the project's sanitizer build pairs with AddressSanitizer,
// checks an object's type through a pipe that it opens for the check: in a process without a
// free descriptor every such check reports a fault that is none.
inline constexpr bool SanitizerNeedsFreeDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// ThreadSanitizer keeps a shadow of the memory that a program touches, several times its size,
// and that shadow counts as resident: a bound on resident memory cannot hold there.
inline constexpr bool SanitizerShadowsResidentMemory =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The address space this process maps now, from /proc: a cap of this plus a bound lets a
// read take no more than the bound.
inline rlim_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  for (rlim_t kilobytes; status >> key;) {
    if (key == "VmSize:" && status >> kilobytes) return kilobytes * 1024;
  }
  return 0;
}

// The resident memory that the work from its creation on has added at its peak. Memory that
// the process freed before is handed back to the system first, so that work reusing it shows.
// For a child process (RunInChild): it resets the peak of the whole process.
class ExtraPeakMemory {
 public:
  ExtraPeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = StatusBytes("VmRSS:");
  }
  std::size_t Bytes() const {
    const std::size_t peak = StatusBytes("VmHWM:");
    return peak > before_ ? peak - before_ : 0;
  }

 private:
  static std::size_t StatusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    for (std::size_t kilobytes; status >> word;) {
      if (word == key && status >> kilobytes) return kilobytes * 1024;
    }
    return 0;
  }
  std::size_t before_ = 0;
};

// Lowers one limit of this process (RLIMIT_AS, RLIMIT_FSIZE, ...) while the object lives.
// Writing past RLIMIT_FSIZE then fails with an error instead of ending the process.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    if (getrlimit(resource_, &old_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit capped = old_;
    capped.rlim_cur = soft;
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(resource_, &capped) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~ScopedLimit() {
    setrlimit(resource_, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace testing_support
