#pragma once
// How the model's parallel work (generation, the cache file, the search) is shared out.

#include <cstddef>
#include <utility>
#include <vector>

namespace model {

// The threads to use where the platform reports `reported` hardware threads: 4 where it
// reports none.
constexpr unsigned UsableThreads(unsigned reported) { return reported == 0 ? 4 : reported; }
// UsableThreads of what this machine reports.
unsigned HardwareThreads();

// The CPUs that the calling thread may run on (its affinity mask, which threads it starts
// inherit), or 0 where the system does not say. A process confined to fewer CPUs than the
// machine has (taskset, a container's CPU set) sees only those.
unsigned AllowedCpus();
// The threads worth running side by side: the `allowed` CPUs, or where that is unknown (0)
// UsableThreads of the `reported` hardware threads.
constexpr unsigned UsableCpus(unsigned allowed, unsigned reported) {
  return allowed > 0 ? allowed : UsableThreads(reported);
}
// UsableCpus of what this thread is allowed and this machine reports.
unsigned UsableCpus();

// The [begin, end) ranges of `threads` workers over count items: chunks of
// ceil(count / threads) items, one per non-empty chunk.
std::vector<std::pair<std::size_t, std::size_t>> WorkerRanges(std::size_t count, unsigned threads);

}  // namespace model
