// The memory that the process may hold, read from stand-ins for /proc and the cgroup trees:
// v1, v2 and both, nested cgroups, containers whose mount shows only their own branch, and
// files that say nothing usable.

#include "model/memory_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using model::MemoryBound;
using model::MemorySources;
using model::NoMemoryLimit;
using Source = MemoryBound::Source;
// Files below the folder that stands for "/", and what they hold.
using Files = std::vector<std::pair<std::string, std::string>>;

// 3 * GiB is 3221225472, the figure the first case writes.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// What cgroup v1 shows for "no limit" with 4 KiB pages.
const std::string V1Unlimited = "9223372036854771712\n";

// mountinfo fields: mount and parent IDs, device, the mounted root inside the filesystem, the
// mount point, options, optional fields, then "-", filesystem type, source and super options.
const std::string RootMount =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
// A tmpfs at /sys/fs/cgroup with three v1 hierarchies under it, only one of which carries the
// memory controller.
const std::string V1Mounts =
    "30 22 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:10 - cgroup "
    "cgroup rw,xattr,name=systemd\n"
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup "
    "cgroup rw,cpu,cpuacct\n"
    "36 30 0:32 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:15 - cgroup cgroup "
    "rw,memory\n";
const std::string V2Mount =
    "29 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// A v2 tree mounted beside the v1 ones, as hybrid systems have it.
const std::string UnifiedMount =
    "32 30 0:28 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:11 - cgroup2 "
    "cgroup2 rw,nsdelegate\n";

// /proc/self/cgroup of a process in `path` of every v1 hierarchy above.
std::string V1CgroupFile(const std::string& path) {
  // Lines take the form ID:controllers:path, with the same path given for all three hierarchies.
  return "12:memory:" + path + "\n4:cpu,cpuacct:" + path + "\n1:name=systemd:" + path + "\n";
}

// The folders below the root that hold the limit files: the v1 memory mount here, the v2 root on
// the next line.
const std::string V1Limit = "sys/fs/cgroup/memory/";
const std::string V2Limit = "sys/fs/cgroup/";

class MemoryLimitsTest : public ::testing::Test {
 protected:
  // Sources that know nothing but what the files say.
  MemorySources Put(const Files& files) const {
    // Each file is written below the temporary folder, with its parent folders created first, so a
    // case lists only the files it needs.
    for (const auto& [name, text] : files) {
      const fs::path path = folder_.path() / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << text;
    }
    MemorySources sources;
    // Only the root is set, so the lookup reads proc and sys below this folder.
    sources.root = folder_.path();
    return sources;
  }

  // One folder serves every case, which is why the table test clears it between cases.
  testing_support::TemporaryFolder folder_{"qiv-memory-limits"};
};

// Each case writes its files, then expects the smallest parsable limit on the process's cgroup
// path, from the mount point down to its own cgroup, together with the cgroup that holds it.
TEST_F(MemoryLimitsTest, TheSmallestLimitAlongTheCgroupPathOfTheProcessBounds) {
  struct Case {
    const char* name;
    Files files;
    std::uint64_t bytes;  // NoMemoryLimit: no cgroup bounds
    // The cgroup whose file held the smallest limit, or empty when none did; in the garbled case
    // only the root file's 4 GiB parses, so it is "/".
    std::string cgroup;
  };
  // In the container cases the mount's root field is the container's cgroup, so that cgroup maps
  // onto the mount point itself. The 1 GiB file there is read, and the 9 below docker/4f2a is not.
  // /docker/4f2ab only starts with that root as a string, not as a path, so it maps nowhere and
  // nothing bounds.
  const Case cases[] = {
      {"v1, the process's own cgroup limited",
       {{"proc/self/cgroup", V1CgroupFile("/session/app")},
        {"proc/self/mountinfo", RootMount + V1Mounts},
        {V1Limit + "memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "session/memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "session/app/memory.limit_in_bytes", "3221225472\n"}},
       3 * GiB,
       "/session/app"},
      {"v1, an ancestor holds the lower limit",
       {{"proc/self/cgroup", V1CgroupFile("/a/b/c")},
        {"proc/self/mountinfo", RootMount + V1Mounts},
        {V1Limit + "memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "a/memory.limit_in_bytes", "2147483648\n"},
        {V1Limit + "a/b/memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "a/b/c/memory.limit_in_bytes", "5368709120\n"}},
       2 * GiB,
       "/a"},
      {"v1, unlimited everywhere",
       {{"proc/self/cgroup", V1CgroupFile("/a")},
        {"proc/self/mountinfo", RootMount + V1Mounts},
        {V1Limit + "memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "a/memory.limit_in_bytes", V1Unlimited}},
       NoMemoryLimit,
       ""},
      {"v2, the user's slice limited, the session's scope \"max\"",
       {{"proc/self/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n"},
        {"proc/self/mountinfo", RootMount + V2Mount},
        {V2Limit + "user.slice/memory.max", "max\n"},
        {V2Limit + "user.slice/user-1000.slice/memory.max", "3221225472\n"},
        {V2Limit + "user.slice/user-1000.slice/session-2.scope/memory.max", "max\n"}},
       3 * GiB,
       "/user.slice/user-1000.slice"},
      {"v2, \"max\" everywhere",
       {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", RootMount + V2Mount},
        {V2Limit + "user.slice/memory.max", "max\n"},
        {V2Limit + "user.slice/app.scope/memory.max", "max\n"}},
       NoMemoryLimit,
       ""},
      {"hybrid: the memory controller in v1 beside a v2 tree without it",
       {{"proc/self/cgroup", V1CgroupFile("/user.slice") + "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", RootMount + V1Mounts + UnifiedMount},
        {V1Limit + "memory.limit_in_bytes", V1Unlimited},
        {V1Limit + "user.slice/memory.limit_in_bytes", "1610612736\n"},
        {"sys/fs/cgroup/unified/user.slice/app.scope/cgroup.procs", "1234\n"}},
       3 * GiB / 2,
       "/user.slice"},
      {"v1 in a container: the mount shows the container's cgroup as its root",
       {{"proc/self/cgroup", V1CgroupFile("/docker/4f2a")},
        {"proc/self/mountinfo",
         RootMount + "1200 1190 0:32 /docker/4f2a /sys/fs/cgroup/memory ro,nosuid,nodev,noexec "
                     "master:15 - cgroup cgroup rw,memory\n"},
        {V1Limit + "memory.limit_in_bytes", "1073741824\n"},
        {V1Limit + "docker/4f2a/memory.limit_in_bytes", "9\n"}},
       GiB,
       "/docker/4f2a"},
      {"v2 in a container, the process in a cgroup below the container's",
       {{"proc/self/cgroup", "0::/system.slice/docker-4f2a.scope/app\n"},
        {"proc/self/mountinfo", RootMount +
                                    "1201 1190 0:26 /system.slice/docker-4f2a.scope /sys/fs/cgroup "
                                    "rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n"},
        {V2Limit + "memory.max", "2147483648\n"},
        {V2Limit + "app/memory.max", "max\n"}},
       2 * GiB,
       "/system.slice/docker-4f2a.scope"},
      {"a cgroup beside the mount's root, whose name it only starts with",
       {{"proc/self/cgroup", V1CgroupFile("/docker/4f2ab")},
        {"proc/self/mountinfo",
         RootMount + "1200 1190 0:32 /docker/4f2a /sys/fs/cgroup/memory ro - cgroup cgroup "
                     "rw,memory\n"},
        {V1Limit + "memory.limit_in_bytes", "1073741824\n"},
        {V1Limit + "b/memory.limit_in_bytes", "1073741824\n"}},
       NoMemoryLimit,
       ""},
      {"a mount point with a space, as mountinfo escapes it",
       {{"proc/self/cgroup", V1CgroupFile("/app")},
        {"proc/self/mountinfo",
         RootMount + "36 30 0:32 / /sys/fs/cgroup/mem\\040ory rw - cgroup cgroup rw,memory\n"},
        {"sys/fs/cgroup/mem ory/app/memory.limit_in_bytes", "1073741824\n"}},
       GiB,
       "/app"},
      {"garbled, empty and overflowing files bound nothing",
       {{"proc/self/cgroup", V1CgroupFile("/a/b/c/d")},
        {"proc/self/mountinfo", RootMount + V1Mounts},
        {V1Limit + "memory.limit_in_bytes", "4294967296\n"},
        {V1Limit + "a/memory.limit_in_bytes", "3G\n"},
        {V1Limit + "a/b/memory.limit_in_bytes", ""},
        {V1Limit + "a/b/c/memory.limit_in_bytes", "99999999999999999999999\n"},
        {V1Limit + "a/b/c/d/memory.limit_in_bytes", "-1\n"}},
       4 * GiB,
       "/"},
      {"no /proc/self/cgroup",
       {{"proc/self/mountinfo", RootMount + V1Mounts},
        {V1Limit + "memory.limit_in_bytes", "1073741824\n"}},
       NoMemoryLimit,
       ""},
      {"no /proc/self/mountinfo",
       {{"proc/self/cgroup", V1CgroupFile("/")},
        {V1Limit + "memory.limit_in_bytes", "1073741824\n"}},
       NoMemoryLimit,
       ""},
      {"garbled /proc files",
       {{"proc/self/cgroup", "memory\n12\n\n::\n"},
        {"proc/self/mountinfo", "36 30 0:32 / - cgroup\n-\n\n"},
        {V1Limit + "memory.limit_in_bytes", "1073741824\n"}},
       NoMemoryLimit,
       ""},
  };
  // In the hybrid case the v2 tree has no memory.max files, and the expected 1.5 GiB comes from
  // the v1 user.slice file. In the v2 cases "max" bounds nothing, so the slice's 3 GiB wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both trees keeps a file from an earlier case, such as proc/self/cgroup, out of
    // cases that leave it out.
    fs::remove_all(folder_.path() / "proc");
    fs::remove_all(folder_.path() / "sys");
    // A mount point written with \040 is read as containing a space, which is why that case's file
    // sits under "mem ory".
    const MemoryBound bound = model::SmallestMemoryBound(Put(c.files));
    EXPECT_EQ(bound.bytes, c.bytes);
    // Put's sources carry only files, so a finite bound is expected to come from a cgroup, and an
    // unbounded one to name no source.
    EXPECT_EQ(bound.source, c.bytes == NoMemoryLimit ? Source::None : Source::Cgroup);
    EXPECT_EQ(bound.cgroup, c.cgroup);
  }
}

// Which source bounds, and how a message names it.
TEST_F(MemoryLimitsTest, TheSmallestSourceBoundsAndIsNamed) {
  MemorySources base = Put({{"proc/self/cgroup", V1CgroupFile("/app")},
                            {"proc/self/mountinfo", RootMount + V1Mounts},
                            {V1Limit + "app/memory.limit_in_bytes", "3221225472\n"}});
  struct Case {
    std::uint64_t physical, addressSpace, data;
    Source source;
    const char* described;
  };
  // Each row lowers one source below the rest. 2 GiB of physical memory beats the 3 GiB cgroup.
  // With 8 GiB physical, the cgroup's 3 GiB beats 4 and 5 GiB. 1 GiB of address space then wins.
  // With the address space unlimited, the 1 GiB data limit bounds.
  const Case cases[] = {
      {2 * GiB, 4 * GiB, 5 * GiB, Source::PhysicalMemory,
       "the machine's 2147483648 bytes of memory"},
      {8 * GiB, 4 * GiB, 5 * GiB, Source::Cgroup,
       "the 3221225472 bytes of memory that the memory cgroup /app allows"},
      {8 * GiB, 1 * GiB, 5 * GiB, Source::AddressSpaceLimit,
       "the 1073741824 bytes of memory that the address-space limit (RLIMIT_AS) allows"},
      {8 * GiB, NoMemoryLimit, 1 * GiB, Source::DataLimit,
       "the 1073741824 bytes of memory that the data limit (RLIMIT_DATA) allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    // Each row starts from a copy of base, so the cgroup files written once serve every row.
    MemorySources sources = base;
    sources.physicalBytes = c.physical;
    sources.addressSpace = c.addressSpace;
    sources.data = c.data;
    const MemoryBound bound = model::SmallestMemoryBound(sources);
    EXPECT_EQ(bound.source, c.source);
    // The description gives the byte count and the source, and for a cgroup also its path.
    EXPECT_EQ(model::Describe(bound), c.described);
  }
  // Nothing known: nothing bounds.
  MemorySources none;
  // Default sources pointed at a folder that does not exist.
  none.root = folder_.path() / "nothing here";
  EXPECT_EQ(model::SmallestMemoryBound(none).bytes, NoMemoryLimit);
}

// Where a test finds the process's own cgroups to make one below them.
TEST_F(MemoryLimitsTest, OwnCgroupsAreFoundInEveryMountedHierarchy) {
  // The process sits in /user.slice in all three v1 hierarchies, and in /user.slice/app.scope in
  // the v2 tree.
  const MemorySources sources =
      Put({{"proc/self/cgroup", V1CgroupFile("/user.slice") + "0::/user.slice/app.scope\n"},
           {"proc/self/mountinfo", RootMount + V1Mounts + UnifiedMount}});
  const std::vector<model::MemoryCgroup> own = model::OwnMemoryCgroups(sources.root);
  // cpu,cpuacct and name=systemd are mounted and listed too, yet only two entries are expected:
  // the v1 memory hierarchy's, then the unified tree's.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].name, "/user.slice");
  // The folder joins the mount point below the root with the cgroup's path.
  EXPECT_EQ(own[0].folder, folder_.path() / "sys/fs/cgroup/memory/user.slice");
  EXPECT_FALSE(own[0].unified);
  EXPECT_EQ(own[1].name, "/user.slice/app.scope");
  EXPECT_EQ(own[1].folder, folder_.path() / "sys/fs/cgroup/unified/user.slice/app.scope");
  EXPECT_TRUE(own[1].unified);
}

}  // namespace
