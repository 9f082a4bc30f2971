#pragma once
// The system calls through which the replacement meets the file system, as the platform tests
// see them: each goes to the kernel unless a test makes it refuse, kills the process at it, or
// records it. The test binary's own definitions take the place of the C library's.

#include <sys/types.h>

#include <string>
#include <vector>

namespace interposed {

// Calls that give the new file the replaced one's owner, group, mode and attributes.
enum class Call { Fchown, Fchmod, Llistxattr, Lgetxattr, Fsetxattr };

const char* NameOf(Call call);

// Every call of one kind fails with error while the object lives, as a file system that cannot
// hold what the call gives answers.
class Refusal {
 public:
  Refusal(Call call, int error);
  ~Refusal();
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;

  // How many calls were refused: a refusal that no call met proves nothing.
  int Count() const;
};

// The saving process dies by SIGKILL at its next rename while this is set: the moment when
// the new file is complete under its temporary name and the earlier one still stands.
void KillAtRename(bool kill);

// One fsync, with what the synced file and the watched path were at that moment.
struct Sync {
  dev_t device;
  ino_t inode;
  bool folder;
  off_t size;
  ino_t pathInode;  // of the file that the watched path named, 0 for none
};

// Records every fsync while the object lives, watching path.
class SyncRecord {
 public:
  explicit SyncRecord(const std::string& path);
  ~SyncRecord();
  SyncRecord(const SyncRecord&) = delete;
  SyncRecord& operator=(const SyncRecord&) = delete;

  const std::vector<Sync>& Syncs() const;
};

}  // namespace interposed
