#include "model/threads.h"

#include <algorithm>
#include <thread>

namespace model {

unsigned HardwareThreads() { return UsableThreads(std::thread::hardware_concurrency()); }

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
