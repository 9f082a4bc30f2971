/*
 * Puts test hooks in front of renameat, fchown, fchmod, llistxattr, lgetxattr, fsetxattr and
 * fsync, each of which then makes the system call directly. Refusal and KillAtRename set shared
 * atomics that make the ownership and attribute calls fail with a chosen errno and count each
 * failure, or make the next rename raise SIGKILL. While a SyncRecord lives, each fsync appends the
 * synced file's identity, kind and size, and the inode that the watched path names at that moment.
 */
#include "tests/platform/interposed_calls.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

namespace {

std::atomic<bool> killAtRename{false};
std::atomic<int> refusedCall{-1};  // an interposed::Call, -1 for none
std::atomic<int> refusalError{0};
std::atomic<int> refusals{0};
std::optional<std::string> watchedPath;  // while a SyncRecord lives
std::vector<interposed::Sync> syncs;

// Whether this call refuses now; errno is set when it does.
bool Refuses(interposed::Call call) {
  // Enumerators start at zero, so the -1 that no Refusal leaves behind matches no call.
  if (refusedCall.load() != static_cast<int>(call)) return false;
  refusals.fetch_add(1);
  errno = refusalError.load();
  return true;
}

}  // namespace

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  if (killAtRename.load()) raise(SIGKILL);
  // With flags 0, renameat2 does what renameat does.
  return static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, 0));
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  if (Refuses(interposed::Call::Fchown)) return -1;
  return static_cast<int>(syscall(SYS_fchown, fd, owner, group));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (Refuses(interposed::Call::Fchmod)) return -1;
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

extern "C" ssize_t llistxattr(const char* path, char* list, size_t size) noexcept {
  if (Refuses(interposed::Call::Llistxattr)) return -1;
  return syscall(SYS_llistxattr, path, list, size);
}

extern "C" ssize_t lgetxattr(const char* path, const char* name, void* value,
                             size_t size) noexcept {
  if (Refuses(interposed::Call::Lgetxattr)) return -1;
  return syscall(SYS_lgetxattr, path, name, value, size);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size,
                         int flags) noexcept {
  if (Refuses(interposed::Call::Fsetxattr)) return -1;
  return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" int fsync(int fd) {
  if (watchedPath) {
    struct stat synced;
    struct stat named;
    if (::fstat(fd, &synced) == 0) {
      // A path that does not exist yet gives 0. Comparing this inode with the saved file's tells
      // whether the fsync came before or after the rename.
      const ino_t pathInode = ::stat(watchedPath->c_str(), &named) == 0 ? named.st_ino : 0;
      syncs.push_back(
          {synced.st_dev, synced.st_ino, S_ISDIR(synced.st_mode), synced.st_size, pathInode});
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace interposed {

const char* NameOf(Call call) {
  switch (call) {
    case Call::Fchown:
      return "fchown";
    case Call::Fchmod:
      return "fchmod";
    case Call::Llistxattr:
      return "llistxattr";
    case Call::Lgetxattr:
      return "lgetxattr";
    case Call::Fsetxattr:
      return "fsetxattr";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

Refusal::Refusal(Call call, int error) {
  // The count and the error are stored before the call. A call that matches therefore never
  // reports a previous refusal's errno or adds to its count.
  refusals.store(0);
  refusalError.store(error);
  refusedCall.store(static_cast<int>(call));
}

Refusal::~Refusal() { refusedCall.store(-1); }

int Refusal::Count() const { return refusals.load(); }

void KillAtRename(bool kill) { killAtRename.store(kill); }

SyncRecord::SyncRecord(const std::string& path) {
  // Each record starts empty, so Syncs shows only what happened during this object's life.
  syncs.clear();
  watchedPath = path;
}

SyncRecord::~SyncRecord() { watchedPath.reset(); }

const std::vector<Sync>& SyncRecord::Syncs() const { return syncs; }

}  // namespace interposed
