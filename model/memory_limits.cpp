/*
 * Finds the smallest amount of memory the process may use, and names where that bound comes from.
 * Physical memory comes from sysconf, and the address-space and data limits come from the soft
 * rlimits. Cgroup limits are found by reading the process's cgroup paths and the cgroup mounts
 * from proc under a root folder, mapping each path onto a mount's folder, then reading the limit
 * file of that cgroup and of each one above it. SmallestMemoryBound takes the least of these, and
 * Describe words it for messages.
 */
#include "model/memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>

namespace model {

namespace {

namespace fs = std::filesystem;

// cgroup v1 says "no limit" as the largest count of pages times the page size, just below
// 2^63; for every page size up to 1 MiB that is at or above this.
constexpr std::uint64_t UnlimitedFrom =
    (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 20) << 20;
// A limit file holds one number; more than this is not one.
constexpr std::size_t MostLimitFileBytes = 64;

// Always yields at least one part: empty text gives one empty part, and adjacent separators give
// empty parts between them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo (octal).
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    // Only a backslash followed by three octal digits is decoded; for example, \040 becomes a
    // space (32). Any other backslash is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;
  std::string point;
};

// The cgroup v1 memory hierarchy's and the v2 hierarchy's paths of this process.
void ReadOwnPaths(const fs::path& root, std::optional<std::string>& v1,
                  std::optional<std::string>& v2) {
  std::ifstream in(root / "proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id(line.data(), first);
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    // The path is everything after the second colon, so any colons inside it are kept.
    const std::string path = line.substr(second + 1);
    // The v2 line has hierarchy 0 and no controllers. For both kinds, only the first matching line
    // counts.
    if (id == "0" && controllers.empty()) {
      if (!v2) v2 = path;
      continue;
    }
    for (std::string_view controller : Split(controllers, ',')) {
      if (controller == "memory" && !v1) v1 = path;
    }
  }
}

// The mounts of the cgroup v1 memory hierarchy and of the v2 hierarchy, in mountinfo's order.
void ReadMounts(const fs::path& root, std::vector<Mount>& v1, std::vector<Mount>& v2) {
  std::ifstream in(root / "proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID parent major:minor root mount-point options [optional fields] - type source super-options
    const std::vector<std::string_view> fields = Split(line, ' ');
    // Optional fields begin after the six fixed ones, so the search for "-" starts at index 6.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // A line needs the type, source and super-options after the separator; otherwise it is
    // skipped.
    if (dash + 3 >= fields.size()) continue;
    const Mount mount{Unescape(fields[3]), Unescape(fields[4])};
    if (fields[dash + 1] == "cgroup2") {
      v2.push_back(mount);
    } else if (fields[dash + 1] == "cgroup") {
      for (std::string_view option : Split(fields[dash + 3], ',')) {
        if (option == "memory") v1.push_back(mount);
      }
    }
  }
}

// The cgroup names below a mount's root that lead to `path`; none where `path` is not
// below it (another cgroup namespace's, or a mount of some other branch).
std::optional<std::vector<std::string>> StepsBelow(const std::string& mountRoot,
                                                   const std::string& path) {
  std::string_view rest = path;
  if (mountRoot != "/") {
    if (rest.substr(0, mountRoot.size()) != mountRoot) return std::nullopt;
    rest.remove_prefix(mountRoot.size());
    // The prefix must end at a path separator, so root "/a" does not cover "/ab/c".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
  }
  std::vector<std::string> steps;
  for (std::string_view step : Split(rest, '/')) {
    if (step.empty()) continue;
    // A path containing "." or ".." is refused rather than followed step by step onto folders.
    if (step == "." || step == "..") return std::nullopt;
    steps.emplace_back(step);
  }
  return steps;
}

std::string Joined(const std::string& mountRoot, const std::vector<std::string>& steps,
                   std::size_t count) {
  // With mount root "/" and steps {"a", "b"}, count 1 gives "/a" and count 0 gives "/".
  std::string name = mountRoot == "/" ? "" : mountRoot;
  for (std::size_t i = 0; i < count; ++i) name += "/" + steps[i];
  return name.empty() ? "/" : name;
}

// The process's cgroup and those above it up to the mount's root, nearest first.
std::vector<MemoryCgroup> CgroupsUpFrom(const fs::path& root, const std::string& path,
                                        const std::vector<Mount>& mounts, bool unified) {
  // The first mount in mountinfo order whose root covers the path is used; if none does, the chain
  // is empty.
  for (const Mount& mount : mounts) {
    const auto steps = StepsBelow(mount.root, path);
    if (!steps) continue;
    // relative_path keeps the mount point under root, since appending an absolute path would
    // replace root.
    fs::path folder = root / fs::path(mount.point).relative_path();
    std::vector<fs::path> folders{folder};
    for (const std::string& step : *steps) folders.push_back(folders.back() / step);
    std::vector<MemoryCgroup> chain;
    // depth runs from steps->size() down to 0, so the chain starts at the process's own cgroup and
    // ends at the mount's root.
    for (std::size_t depth = steps->size() + 1; depth-- > 0;) {
      chain.push_back({Joined(mount.root, *steps, depth), folders[depth], unified});
    }
    return chain;
  }
  return {};
}

std::vector<std::vector<MemoryCgroup>> CgroupChains(const fs::path& root) {
  std::optional<std::string> v1Path;
  std::optional<std::string> v2Path;
  ReadOwnPaths(root, v1Path, v2Path);
  std::vector<Mount> v1Mounts;
  std::vector<Mount> v2Mounts;
  // The v1 chain comes before the v2 chain, and either may be empty when no mount covers its path.
  if (v1Path || v2Path) ReadMounts(root, v1Mounts, v2Mounts);
  std::vector<std::vector<MemoryCgroup>> chains;
  if (v1Path) chains.push_back(CgroupsUpFrom(root, *v1Path, v1Mounts, false));
  if (v2Path) chains.push_back(CgroupsUpFrom(root, *v2Path, v2Mounts, true));
  return chains;
}

// A cgroup's limit: NoMemoryLimit for "max", v1's "unlimited", and whatever is not a number.
std::uint64_t LimitOf(const MemoryCgroup& cgroup) {
  std::ifstream in(cgroup.folder / (cgroup.unified ? "memory.max" : "memory.limit_in_bytes"));
  char buffer[MostLimitFileBytes];
  in.read(buffer, sizeof buffer);
  std::string_view text(buffer, static_cast<std::size_t>(in.gcount()));
  // More than 64 bytes cannot be one number. A missing file reads nothing and is caught by the
  // empty check below.
  if (in.peek() != std::char_traits<char>::eof()) return NoMemoryLimit;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return NoMemoryLimit;
  }
  // UnlimitedFrom is 2^63 - 1 rounded down to a multiple of 2^20. With 4 KiB pages, v1's
  // "unlimited" value is 2^63 - 1 rounded down to a multiple of 4096, which is above it.
  return bytes >= UnlimitedFrom ? NoMemoryLimit : bytes;
}

std::uint64_t SoftLimit(int resource) {
  rlimit limit{};
  // The soft limit is the one the process is held to. A failed call counts as no limit.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NoMemoryLimit;
  return limit.rlim_cur;
}

}  // namespace

MemorySources SystemMemorySources() {
  MemorySources sources;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and physicalBytes then keeps its default.
  if (pages > 0 && pageBytes > 0) {
    sources.physicalBytes =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
  }
  sources.addressSpace = SoftLimit(RLIMIT_AS);
  sources.data = SoftLimit(RLIMIT_DATA);
  return sources;
}

std::vector<MemoryCgroup> OwnMemoryCgroups(const fs::path& root) {
  std::vector<MemoryCgroup> own;
  for (const std::vector<MemoryCgroup>& chain : CgroupChains(root)) {
    // Only the nearest cgroup of each hierarchy is kept; its ancestors are left out.
    if (!chain.empty()) own.push_back(chain.front());
  }
  return own;
}

MemoryBound SmallestMemoryBound(const MemorySources& sources) {
  MemoryBound smallest;
  const auto consider = [&](MemoryBound::Source source, std::uint64_t bytes,
                            const std::string& cgroup = "") {
    // Only a strictly smaller value replaces the bound, so on a tie the first source considered is
    // named: physical memory, then cgroups nearest first, then the address-space and data limits.
    if (bytes < smallest.bytes) smallest = {source, bytes, cgroup};
  };
  consider(MemoryBound::Source::PhysicalMemory, sources.physicalBytes);
  // Every ancestor cgroup counts as well, since a limit higher up also caps this process.
  for (const std::vector<MemoryCgroup>& chain : CgroupChains(sources.root)) {
    for (const MemoryCgroup& cgroup : chain) {
      consider(MemoryBound::Source::Cgroup, LimitOf(cgroup), cgroup.name);
    }
  }
  consider(MemoryBound::Source::AddressSpaceLimit, sources.addressSpace);
  consider(MemoryBound::Source::DataLimit, sources.data);
  return smallest;
}

std::string Describe(const MemoryBound& bound) {
  const std::string bytes = std::to_string(bound.bytes) + " bytes of memory";
  switch (bound.source) {
    // The None case falls out of the switch to the text at the end.
    case MemoryBound::Source::None:
      break;
    case MemoryBound::Source::PhysicalMemory:
      return "the machine's " + bytes;
    case MemoryBound::Source::Cgroup:
      return "the " + bytes + " that the memory cgroup " + bound.cgroup + " allows";
    case MemoryBound::Source::AddressSpaceLimit:
      return "the " + bytes + " that the address-space limit (RLIMIT_AS) allows";
    case MemoryBound::Source::DataLimit:
      return "the " + bytes + " that the data limit (RLIMIT_DATA) allows";
  }
  return "memory without a known limit";
}

}  // namespace model
