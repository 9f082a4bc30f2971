#pragma once
// How much memory the process may really hold: the machine's, its memory cgroups' (a
// container, a desktop session's slice) and its own resource limits. Exceeding a cgroup's
// limit gets the process killed rather than refused an allocation, so whatever is sized
// from a file is checked against these first.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace model {

inline constexpr std::uint64_t NoMemoryLimit = std::numeric_limits<std::uint64_t>::max();

// Where the limits are read from: the system's own, or stand-ins that a test makes.
struct MemorySources {
  // The folder that stands for "/": its proc/self/cgroup and proc/self/mountinfo lead to the
  // cgroup folders below it.
  std::filesystem::path root = "/";
  std::uint64_t physicalBytes = NoMemoryLimit;  // NoMemoryLimit where unknown
  std::uint64_t addressSpace = NoMemoryLimit;   // RLIMIT_AS, soft
  std::uint64_t data = NoMemoryLimit;           // RLIMIT_DATA, soft
};

// This process's sources, as they are now.
MemorySources SystemMemorySources();

// A memory cgroup of this process, in one hierarchy (cgroup v1's memory controller, or v2).
struct MemoryCgroup {
  std::string name;              // as /proc/self/cgroup names it, e.g. "/user.slice"
  std::filesystem::path folder;  // where its files are, below MemorySources::root
  bool unified = false;          // v2: the limit is memory.max, else memory.limit_in_bytes
};

// The process's own memory cgroups, one per hierarchy that is mounted where the process can
// see its folder; none where the files that say so are missing or unreadable.
std::vector<MemoryCgroup> OwnMemoryCgroups(const std::filesystem::path& root);

struct MemoryBound {
  enum class Source { None, PhysicalMemory, Cgroup, AddressSpaceLimit, DataLimit };
  Source source = Source::None;
  std::uint64_t bytes = NoMemoryLimit;
  std::string cgroup;  // for Source::Cgroup: the name of the cgroup that holds the limit
};

// The smallest of the machine's memory, the limits of the process's memory cgroups and of
// every cgroup above them (where the limit of a cgroup covers its descendants), and the two
// resource limits. Unreadable or garbled files, "max" and cgroup v1's "unlimited" bound
// nothing. On a tie the source listed first wins.
MemoryBound SmallestMemoryBound(const MemorySources& sources);

// The bound for a message: "the machine's 8589934592 bytes of memory", "the 3221225472 bytes
// of memory that the memory cgroup /user.slice allows", ...
std::string Describe(const MemoryBound& bound);

}  // namespace model
