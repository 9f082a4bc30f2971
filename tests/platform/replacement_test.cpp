// Replacing a file as one step: the three roads to the new file, killed and failed saves and
// what they leave, links, refusals, and what the new file keeps of the replaced one.

#include "platform/replacement.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/platform/interposed_calls.h"
#include "tests/support/child_process.h"
#include "tests/support/resource_limits.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using platform::ReplaceError;
using platform::Replacement;
using platform::Stage;
using platform::Staging;

constexpr Staging AllRoads[] = {Staging::Unnamed, Staging::InMemory, Staging::Named};

const char* Describe(Staging staging) {
  switch (staging) {
    case Staging::Unnamed:
      return "unnamed file";
    case Staging::InMemory:
      return "staged in memory";
    case Staging::Named:
      return "named from the start";
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void Save(const std::string& path, const std::string& text, Staging staging) {
  Replacement replacement(path, staging);
  replacement.Write(text.data(), text.size());
  replacement.Commit();
}

class ReplacementTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs body in a child process that no core dump outlives; its standard error is dropped.
  testing_support::ChildOutcome InChild(const std::function<std::string()>& body) const {
    const std::string errors = folder_.path().string() + "-stderr";
    auto outcome = testing_support::RunInChild(
        [&] {
          const rlimit noCore{0, 0};
          setrlimit(RLIMIT_CORE, &noCore);
          return body();
        },
        errors);
    fs::remove(errors);
    return outcome;
  }

  // Saves text at path in a child process that runs as an unprivileged user (see
  // RunUnprivileged) with the supplementary groups given; returns "saved", or why not.
  std::string SaveAsAUser(const std::string& path, const std::string& text, Staging staging,
                          const std::vector<gid_t>& groups = {}) const {
    const std::string errors = folder_.path().string() + "-stderr";
    const auto outcome = testing_support::RunUnprivileged(
        [&]() -> std::string {
          Save(path, text, staging);
          return "saved";
        },
        errors, groups);
    fs::remove(errors);
    return outcome.result;
  }

  // Kills a save of path at its rename (on the road where the temporary is named at once) and
  // returns the name of the file that it left.
  std::string LeftoverOfAKilledSave(const std::string& path) const {
    const std::vector<std::string> before = Entries();
    InChild([&]() -> std::string {
      Replacement replacement(path, Staging::Named);
      interposed::KillAtRename(true);
      replacement.Commit();
      return "committed";
    });
    for (const std::string& name : Entries()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    }
    ADD_FAILURE() << "the killed save left nothing";
    return "";
  }

  testing_support::TemporaryFolder folder_{"files-replacement-test"};
};

TEST_F(ReplacementTest, CreatesAndReplacesAnyNameOnEveryRoad) {
  // Temporary names do not grow with the target's: the longest name a file system allows can
  // be replaced.
  const std::string names[] = {"plain.bin", std::string(250, 'n'), std::string(255, 'm')};
  const std::string source = PathOf("source");
  for (Staging staging : AllRoads) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(Describe(staging)) + ", a name of " + std::to_string(name.size()));
      const std::string path = PathOf(name);
      Save(path, "first", staging);
      EXPECT_EQ(ReadFile(path), "first");

      WriteFile(source, "copied bytes");
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, 0, SEEK_END), 12);  // copied from the start, wherever the offset is
      {
        Replacement replacement(path, staging);
        replacement.Write("then ", 5);
        replacement.CopyFrom(fd);
        replacement.Commit();
      }
      ::close(fd);
      fs::remove(source);
      EXPECT_EQ(ReadFile(path), "then copied bytes");

      // Without Commit the earlier file stays.
      {
        Replacement abandoned(path, staging);
        abandoned.Write("lost", 4);
      }
      EXPECT_EQ(ReadFile(path), "then copied bytes");
      EXPECT_EQ(Entries(), std::vector<std::string>{name});
      fs::remove(path);
    }
  }
}

// What each descriptor of this process has open, as /proc names it.
std::map<int, std::string> OpenFiles() {
  std::map<int, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    files[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  return files;
}

// Where the content waits shows in what this process has open: the unnamed road writes in the
// target's folder (no second copy of a large file), the memory road in memory, and the named
// road under a name beside the target.
TEST_F(ReplacementTest, EachRoadWritesWhereItSays) {
  const std::string path = PathOf("target.bin");
  std::vector<std::string> before;
  for (const auto& [fd, target] : OpenFiles()) before.push_back(target);
  struct Case {
    Staging staging;
    std::string start;  // of the new file's entry in /proc/self/fd
    std::string end;
  };
  const Case cases[] = {
      {Staging::Unnamed, folder_.path().string() + "/#", " (deleted)"},
      {Staging::InMemory, "/memfd:", " (deleted)"},
      {Staging::Named, folder_.path().string() + "/.", ".qiv-tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.staging));
    Replacement replacement(path, c.staging);
    replacement.Write("content", 7);
    int found = 0;
    for (const auto& [fd, target] : OpenFiles()) {
      if (std::find(before.begin(), before.end(), target) != before.end()) continue;
      if (target.starts_with(c.start) && target.ends_with(c.end)) ++found;
    }
    EXPECT_EQ(found, 1);
  }
}

// A save that finds a temporary of its target that no one holds locked takes it for a dead
// save's leftover and removes it: a save in progress holds the file it writes in the folder
// locked from the start, against any other open file description of it.
TEST_F(ReplacementTest, TheFileThatASaveWritesInTheFolderIsLockedWhileItGoesOn) {
  const std::string path = PathOf("target.bin");
  const std::map<int, std::string> before = OpenFiles();
  for (Staging staging : {Staging::Unnamed, Staging::Named}) {
    SCOPED_TRACE(Describe(staging));
    Replacement replacement(path, staging);
    replacement.Write("content", 7);
    int checked = 0;
    for (const auto& [fd, target] : OpenFiles()) {
      if (before.contains(fd) || !target.starts_with(folder_.path().string() + "/")) continue;
      const int other =
          ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(other, 0) << std::strerror(errno);
      EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << target << " is not locked";
      EXPECT_EQ(errno, EWOULDBLOCK);
      ::close(other);
      ++checked;
    }
    EXPECT_EQ(checked, 1);
  }
}

// A save killed at the rename (the new file complete under its temporary name) or while
// writing (by the file-size limit's signal, which ends a process as SIGKILL does): the
// earlier file stays whole, and the next save of the same target leaves nothing but itself.
TEST_F(ReplacementTest, KilledSavesKeepTheEarlierFileAndTheNextSaveRemovesWhatTheyLeft) {
  const std::string path = PathOf("target.bin");
  const std::string large(1 << 16, 'x');
  for (Staging staging : AllRoads) {
    for (bool atRename : {true, false}) {
      SCOPED_TRACE(std::string(Describe(staging)) + (atRename ? ", at the rename" : ", writing"));
      Save(path, "old", staging);
      const auto outcome = InChild([&]() -> std::string {
        if (!atRename) {
          std::signal(SIGXFSZ, SIG_DFL);
          const rlimit small{16384, 16384};
          setrlimit(RLIMIT_FSIZE, &small);
        }
        Replacement replacement(path, staging);
        replacement.Write(large.data(), large.size());
        interposed::KillAtRename(atRename);
        replacement.Commit();
        return "committed";
      });
      ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.result;
      EXPECT_EQ(WTERMSIG(outcome.status), atRename ? SIGKILL : SIGXFSZ);
      EXPECT_EQ(ReadFile(path), "old");
      // Only a file that has a name can be left: a complete one at the rename, and a partial
      // one only where the temporary was named from the start.
      const bool leftSomething = atRename || staging == Staging::Named;
      EXPECT_EQ(Entries().size(), leftSomething ? 2u : 1u);

      Save(path, "new", staging);
      EXPECT_EQ(ReadFile(path), "new");
      EXPECT_EQ(Entries(), std::vector<std::string>{"target.bin"});
    }
  }
}

TEST_F(ReplacementTest, ASaveRemovesOnlyWhatDeadSavesOfTheSameTargetLeft) {
  const std::string path = PathOf("target.bin");
  Save(path, "old", Staging::Unnamed);
  Save(PathOf("other.bin"), "other", Staging::Unnamed);
  std::vector<std::string> kept = {LeftoverOfAKilledSave(PathOf("other.bin"))};
  // Names of this target's pattern on what no save of it makes.
  const std::string folder = LeftoverOfAKilledSave(path);
  fs::remove(PathOf(folder));
  fs::create_directory(PathOf(folder));
  kept.push_back(folder);
  const std::string link = LeftoverOfAKilledSave(path);
  fs::remove(PathOf(link));
  fs::create_symlink("target.bin", PathOf(link));
  kept.push_back(link);
  // Names that differ from a temporary of this target in one point: another tag of the same
  // length, a digit that is not hexadecimal, one digit more.
  const std::size_t digitsAt = 1 + 16 + 1;  // after "." and the hash of the target's name, "-"
  const std::function<std::string(std::string)> lookAlikes[] = {
      [](std::string name) { return name.replace(name.size() - 8, 8, ".qiv-old"); },
      [&](std::string name) { return name.replace(digitsAt, 1, "g"); },
      [&](std::string name) { return name.insert(digitsAt, "0"); },
  };
  for (const auto& lookAlike : lookAlikes) {
    const std::string leftover = LeftoverOfAKilledSave(path);
    kept.push_back(lookAlike(leftover));
    fs::rename(PathOf(leftover), PathOf(kept.back()));
  }
  const auto nobody = testing_support::UnprivilegedUser();
  if (geteuid() == 0 && nobody) {
    const std::string others = LeftoverOfAKilledSave(path);
    ASSERT_EQ(chown(PathOf(others).c_str(), nobody->uid, nobody->gid), 0);
    kept.push_back(others);
  }
  // A save still going on holds its file locked.
  Replacement inProgress(path, Staging::Named);
  inProgress.Write("in progress", 11);
  const std::string dead = LeftoverOfAKilledSave(path);
  ASSERT_EQ(Entries().size(), 2 + 1 + kept.size() + 1);

  Save(path, "new", Staging::Unnamed);

  EXPECT_EQ(ReadFile(path), "new");
  const std::vector<std::string> entries = Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), dead), 0);
  for (const std::string& name : kept) {
    EXPECT_EQ(std::count(entries.begin(), entries.end(), name), 1) << name;
  }
  EXPECT_EQ(entries.size(), 2 + kept.size() + 1) << "the save in progress lost its file";
  inProgress.Commit();
  EXPECT_EQ(ReadFile(path), "in progress");
  EXPECT_EQ(Entries().size(), 2 + kept.size());
}

TEST_F(ReplacementTest, RefusalsTellStageAndReasonAndTouchNothing) {
  fs::create_directory(PathOf("a folder"));
  ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
  // link0 -> link1 -> ... -> link40 -> end.bin: 41 links from link0, 40 from link1.
  for (int i = 0; i <= 40; ++i) {
    fs::create_symlink(i == 40 ? "end.bin" : "link" + std::to_string(i + 1),
                       PathOf("link" + std::to_string(i)));
  }
  struct Case {
    std::string path;
    int error;
    std::string reason;
  };
  const std::string notAFile = "it is a device, pipe or socket, not a regular file";
  std::vector<Case> cases = {
      {PathOf("a folder"), EISDIR, "it is a folder"},
      {PathOf("pipe"), 0, notAFile},
      {PathOf("link0"), ELOOP, std::strerror(ELOOP)},
      {PathOf("no such folder/target.bin"), ENOENT, std::strerror(ENOENT)},
  };
  const std::string device = testing_support::NullDeviceFor(folder_);
  if (!device.empty()) cases.push_back({device, 0, notAFile});
  const std::vector<std::string> before = Entries();
  for (Staging staging : AllRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + ", " + Describe(staging));
      try {
        Replacement replacement(c.path, staging);
        ADD_FAILURE() << "not refused";
      } catch (const ReplaceError& error) {
        EXPECT_EQ(error.stage(), Stage::Opening);
        EXPECT_EQ(error.error(), c.error);
        EXPECT_EQ(error.reason(), c.reason);
      }
    }
  }
  EXPECT_EQ(Entries(), before);
  EXPECT_TRUE(fs::is_fifo(PathOf("pipe")));
  if (!device.empty()) {
    EXPECT_TRUE(fs::is_character_file(device));
  }

  // Forty links are followed, and stay links.
  Save(PathOf("link1"), "through links", Staging::Unnamed);
  EXPECT_EQ(ReadFile(PathOf("end.bin")), "through links");
  for (int i = 0; i <= 40; ++i) EXPECT_TRUE(fs::is_symlink(PathOf("link" + std::to_string(i))));
}

TEST_F(ReplacementTest, AFailedWriteLeavesTheEarlierFileAndNothingElse) {
  const std::string path = PathOf("target.bin");
  const std::string large(1 << 16, 'x');
  for (Staging staging : AllRoads) {
    // Past the file-size limit: while writing, and (in memory) while copying at Commit.
    for (bool limitAtCommit : {false, true}) {
      if (limitAtCommit && staging != Staging::InMemory) continue;
      SCOPED_TRACE(std::string(Describe(staging)) + (limitAtCommit ? ", at commit" : ""));
      Save(path, "old", staging);
      try {
        Replacement replacement(path, staging);
        std::optional<testing_support::ScopedLimit> capped;
        if (!limitAtCommit) capped.emplace(RLIMIT_FSIZE, 16384);
        replacement.Write(large.data(), large.size());
        if (limitAtCommit) capped.emplace(RLIMIT_FSIZE, 16384);
        replacement.Commit();
        ADD_FAILURE() << "no error";
      } catch (const ReplaceError& error) {
        EXPECT_EQ(error.stage(), Stage::Writing);
        EXPECT_EQ(error.error(), EFBIG);
        EXPECT_EQ(error.reason(), std::strerror(EFBIG));
      }
      EXPECT_EQ(ReadFile(path), "old");
      EXPECT_EQ(Entries(), std::vector<std::string>{"target.bin"});
    }
  }
}

// The owner, group and permission bits of the file at path.
std::tuple<uid_t, gid_t, mode_t> OwnerGroupAndMode(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

TEST_F(ReplacementTest, KeepsOwnerGroupAndModeWhereTheSystemAllows) {
  const auto nobody = testing_support::UnprivilegedUser();
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user \"nobody\"";
  const std::string path = PathOf("target.bin");
  for (Staging staging : AllRoads) {
    SCOPED_TRACE(Describe(staging));
    // Root saves over a user's program: everything stays, set-user-ID and set-group-ID too.
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 06750), 0);
    Save(path, "new", staging);
    EXPECT_EQ(OwnerGroupAndMode(path), std::make_tuple(nobody->uid, nobody->gid, mode_t{06750}));

    // A user saves over a program that it may write but whose owner or group it cannot give:
    // what it cannot keep becomes the user's, and the file runs with nobody else's rights.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0777), 0);
    struct Case {
      const char* what;
      uid_t owner;
      gid_t group;
      mode_t mode;  // of the new file
    };
    for (const Case& c :
         {Case{"root's", 0, 0, 0777}, Case{"the user's, of root's group", nobody->uid, 0, 04777}}) {
      SCOPED_TRACE(c.what);
      fs::remove(path);
      WriteFile(path, "old");
      ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(chmod(path.c_str(), 06777), 0);
      ASSERT_EQ(SaveAsAUser(path, "saved by a user", staging), "saved");
      EXPECT_EQ(ReadFile(path), "saved by a user");
      EXPECT_EQ(OwnerGroupAndMode(path), std::make_tuple(nobody->uid, nobody->gid, c.mode));
    }
    fs::remove(path);
  }
}

// A group that the user "nobody" is not in, neither as its own nor as a member; none where the
// system has no such group.
std::optional<gid_t> AGroupThatNobodyIsNotIn(gid_t nobodysGroup) {
  std::optional<gid_t> found;
  setgrent();
  while (const group* entry = getgrent()) {
    if (entry->gr_gid == 0 || entry->gr_gid == nobodysGroup) continue;
    bool member = false;
    for (char** name = entry->gr_mem; *name != nullptr; ++name) {
      member = member || std::string(*name) == "nobody";
    }
    if (!member) {
      found = entry->gr_gid;
      break;
    }
  }
  endgrent();
  return found;
}

// A member of the replaced file's group who is not its owner cannot give the new file both: it
// gives the group alone, so that the file stays open to the group as it was.
TEST_F(ReplacementTest, AMemberOfTheReplacedFilesGroupKeepsTheGroup) {
  const auto nobody = testing_support::UnprivilegedUser();
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user \"nobody\"";
  const std::optional<gid_t> group = AGroupThatNobodyIsNotIn(nobody->gid);
  if (!group) GTEST_SKIP() << "no group that \"nobody\" is not in";
  const std::string path = PathOf("target.bin");
  ASSERT_EQ(chmod(folder_.path().c_str(), 0777), 0);
  for (Staging staging : AllRoads) {
    SCOPED_TRACE(Describe(staging));
    fs::remove(path);
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), 0, *group), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    ASSERT_EQ(SaveAsAUser(path, "saved by a member", staging, {*group}), "saved");
    EXPECT_EQ(ReadFile(path), "saved by a member");
    EXPECT_EQ(OwnerGroupAndMode(path), std::make_tuple(nobody->uid, *group, mode_t{0664}));
  }
}

// An access ACL as the kernel stores it: the owner rw, the user "nobody" r, mask r, others
// nothing.
std::string AccessAcl(uid_t user) {
  std::string acl;
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);  // version
  const std::uint32_t none = 0xFFFFFFFF;
  const std::uint32_t entries[][3] = {
      {0x01, 6, none}, {0x02, 4, user}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return acl;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "none" : std::string(value, static_cast<std::size_t>(size));
}

// Other hard links keep the earlier content: the replacement is one step always, so that a
// killed save cannot leave a half-written file behind under any name.
TEST_F(ReplacementTest, KeepsUserAttributesAndTheAccessAclButNotOtherHardLinks) {
  const std::string path = PathOf("target.bin");
  const std::string acl = AccessAcl(65534);
  for (Staging staging : AllRoads) {
    SCOPED_TRACE(Describe(staging));
    WriteFile(path, "old");
    if (setxattr(path.c_str(), "user.origin", "measured", 8, 0) != 0) {
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    }
    const bool aclSet =
        setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    if (!aclSet) std::cout << "no access ACL here: " << std::strerror(errno) << "\n";
    fs::create_hard_link(path, PathOf("other link"));

    Save(path, "new", staging);

    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(Attribute(path, "user.origin"), "measured");
    if (aclSet) {
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(ReadFile(PathOf("other link")), "old");
    fs::remove(path);
    fs::remove(PathOf("other link"));
  }
}

// A file system that cannot hold an owner, a mode or attributes answers the call that would give
// one with an error (FAT served by FUSE has no fchmod at all: ENOSYS): there is nothing to keep
// then, and the save goes on, keeping what the other calls give.
TEST_F(ReplacementTest, WhatTheFileSystemCannotHoldIsLeftAndTheSaveGoesOn) {
  using interposed::Call;
  const auto nobody = testing_support::UnprivilegedUser();
  // Only a file given to another user makes the new file need fchown.
  const bool givenAway = geteuid() == 0 && nobody;
  if (!givenAway) std::cout << "fchown is not tried: needs root and the user \"nobody\"\n";
  const std::string path = PathOf("target.bin");
  WriteFile(path, "old");
  const bool attributes = setxattr(path.c_str(), "user.origin", "measured", 8, 0) == 0;
  if (!attributes) std::cout << "no user attributes here: " << std::strerror(errno) << "\n";
  for (Staging staging : AllRoads) {
    for (Call call :
         {Call::Fchown, Call::Fchmod, Call::Llistxattr, Call::Lgetxattr, Call::Fsetxattr}) {
      for (int error : {ENOSYS, EOPNOTSUPP, EPERM, EINVAL}) {
        SCOPED_TRACE(std::string(Describe(staging)) + ", " + interposed::NameOf(call) + ": " +
                     std::strerror(error));
        fs::remove(path);
        WriteFile(path, "old");
        if (givenAway) {
          ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        if (attributes) {
          ASSERT_EQ(setxattr(path.c_str(), "user.origin", "measured", 8, 0), 0);
        }
        const bool attributeCall = call != Call::Fchown && call != Call::Fchmod;
        // Without what the call would give, it is never made.
        if (call == Call::Fchown && !givenAway) continue;
        if ((call == Call::Lgetxattr || call == Call::Fsetxattr) && !attributes) continue;

        std::string failure;
        int refused = 0;
        {
          const interposed::Refusal refusal(call, error);
          try {
            Save(path, "new", staging);
          } catch (const ReplaceError& e) {
            failure = e.what();
          }
          refused = refusal.Count();
        }
        EXPECT_EQ(failure, "");
        EXPECT_GT(refused, 0) << "the save never made the call";
        EXPECT_EQ(ReadFile(path), "new");
        EXPECT_EQ(Entries(), std::vector<std::string>{"target.bin"});
        struct stat saved;
        ASSERT_EQ(stat(path.c_str(), &saved), 0);
        if (givenAway && call != Call::Fchown) {
          EXPECT_EQ(saved.st_uid, nobody->uid);
          EXPECT_EQ(saved.st_gid, nobody->gid);
        }
        if (call != Call::Fchmod) {
          EXPECT_EQ(saved.st_mode & 07777, 0640u);
        }
        if (attributes && !attributeCall) {
          EXPECT_EQ(Attribute(path, "user.origin"), "measured");
        }
      }
    }
  }
}

// After a power loss the name must not point at content that never reached the disk, nor the
// folder lose the new entry: the complete new file is synced before it takes the name, and the
// folder after.
TEST_F(ReplacementTest, SyncsTheNewFileBeforeItTakesTheNameAndTheFolderAfter) {
  const std::string path = PathOf("target.bin");
  const std::string content = "content that reaches the disk";
  struct stat folder;
  ASSERT_EQ(stat(folder_.path().c_str(), &folder), 0);
  for (Staging staging : AllRoads) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(Describe(staging)) + (replacing ? ", replacing" : ", new"));
      fs::remove(path);
      if (replacing) WriteFile(path, "old");
      std::vector<interposed::Sync> syncs;
      {
        const interposed::SyncRecord record(path);
        Save(path, content, staging);
        syncs = record.Syncs();
      }
      struct stat saved;
      ASSERT_EQ(stat(path.c_str(), &saved), 0);
      const auto syncedFile = [&](const interposed::Sync& sync) {
        return !sync.folder && sync.device == saved.st_dev && sync.inode == saved.st_ino &&
               sync.size == static_cast<off_t>(content.size()) && sync.pathInode != saved.st_ino;
      };
      const auto syncedFolder = [&](const interposed::Sync& sync) {
        return sync.folder && sync.device == folder.st_dev && sync.inode == folder.st_ino &&
               sync.pathInode == saved.st_ino;
      };
      EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), syncedFile))
          << "the complete new file was not synced before it took the name";
      EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), syncedFolder))
          << "the folder was not synced after the new file took the name";
    }
  }
}

}  // namespace
