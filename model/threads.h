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

// The [begin, end) ranges of `threads` workers over count items: chunks of
// ceil(count / threads) items, one per non-empty chunk.
std::vector<std::pair<std::size_t, std::size_t>> WorkerRanges(std::size_t count, unsigned threads);

}  // namespace model
