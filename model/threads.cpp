#include "model/threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace model {

unsigned HardwareThreads() { return UsableThreads(std::thread::hardware_concurrency()); }

unsigned AllowedCpus() {
  // The kernel refuses a mask smaller than its own (EINVAL), and machines may have more
  // CPUs than the fixed cpu_set_t holds: grow the mask until it fits.
  constexpr int MostCpus = 1 << 20;
  for (int cpus = CPU_SETSIZE; cpus <= MostCpus; cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int result = sched_getaffinity(0, bytes, mask);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (result == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

unsigned UsableCpus() { return UsableCpus(AllowedCpus(), std::thread::hardware_concurrency()); }

std::vector<std::pair<std::size_t, std::size_t>> WorkerRanges(std::size_t count, unsigned threads) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (threads == 0) return ranges;
  const std::size_t chunk = (count + threads - 1) / threads;
  for (unsigned i = 0; i < threads; ++i) {
    const std::size_t start = i * chunk;
    if (start >= count) break;
    ranges.emplace_back(start, std::min(start + chunk, count));
  }
  return ranges;
}

}  // namespace model
