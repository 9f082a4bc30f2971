#include "platform/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "platform/retry.h"

namespace platform {
namespace {

constexpr int MaxLinkHops = 40;  // as the kernel's own limit for a path
constexpr std::size_t CopyChunkBytes = std::size_t{1} << 20;
constexpr int NameAttempts = 8;
constexpr std::size_t HexDigits = 16;
// Ends every temporary name, so that a leftover is never taken for a file that a user or
// another program made.
constexpr std::string_view TemporaryTag = ".qiv-tmp";

const char* StageText(Stage stage) {
  switch (stage) {
    case Stage::Opening:
      return "cannot replace the file";
    case Stage::Writing:
      return "cannot write the new file";
    case Stage::Naming:
      return "cannot give the new file its name";
  }
  return "";
}

[[noreturn]] void Fail(Stage stage, int error) {
  throw ReplaceError(stage, error, std::strerror(error));
}

[[noreturn]] void Fail(Stage stage, int error, const std::string& reason) {
  throw ReplaceError(stage, error, reason);
}

std::string Hex(std::uint64_t value) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text(HexDigits, '0');
  for (std::size_t i = HexDigits; i-- > 0; value >>= 4) text[i] = Digits[value & 0xF];
  return text;
}

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// FNV-1a: stable across runs and builds, so that a later save finds what an earlier one left.
std::uint64_t NameHash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3;
  }
  return hash;
}

std::uint64_t RandomBits() {
  std::uint64_t value = 0;
  if (Retry([&] { return getrandom(&value, sizeof value, 0); }) ==
      static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

// "." and the hash of the target's name: what every temporary of that target starts with.
std::string TemporaryPrefix(std::string_view targetName) {
  return "." + Hex(NameHash(targetName)) + "-";
}

bool IsTemporaryOf(std::string_view entry, std::string_view prefix) {
  return entry.size() == prefix.size() + HexDigits + TemporaryTag.size() &&
         entry.starts_with(prefix) && entry.ends_with(TemporaryTag) &&
         IsHex(entry.substr(prefix.size(), HexDigits));
}

// Errors of O_TMPFILE that mean the folder's file system has no unnamed files.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Answers of the calls that give the new file the replaced one's owner, group, mode and
// attributes that mean there is nothing to keep: the file system has no such call (ENOSYS: FAT
// served by FUSE) or cannot hold it (EOPNOTSUPP), this user may not give it (EPERM), the file
// system cannot express it (EINVAL: an owner without an id in this user namespace, an ACL
// naming one), or an attribute may not be read (EACCES) or went since it was listed (ENODATA).
bool NothingToKeep(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EINVAL ||
         error == EACCES || error == ENODATA;
}

// Errors of copy_file_range that mean this pair of files cannot be copied that way.
bool NoRangeCopy(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

void WriteAll(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t written = Retry([&] { return ::write(fd, data, bytes); });
    if (written < 0) Fail(Stage::Writing, errno);
    if (written == 0) Fail(Stage::Writing, 0, "the system wrote nothing");
    data += written;
    bytes -= static_cast<std::size_t>(written);
  }
}

// Appends every byte of source, from its start, to destination: within the kernel where it
// can, else through a buffer.
void CopyInto(int destination, int source) {
  loff_t offset = 0;
  while (true) {
    const ssize_t copied = Retry([&] {
      return ::copy_file_range(source, &offset, destination, nullptr, CopyChunkBytes, 0);
    });
    if (copied > 0) continue;
    // Some file systems report 0 for files they cannot copy this way; the buffer tells.
    if (copied == 0 && offset > 0) return;
    if (copied < 0 && !NoRangeCopy(errno)) Fail(Stage::Writing, errno);
    break;
  }
  std::vector<char> buffer(CopyChunkBytes);
  while (true) {
    const ssize_t count =
        Retry([&] { return ::pread(source, buffer.data(), buffer.size(), offset); });
    if (count < 0) Fail(Stage::Writing, errno);
    if (count == 0) return;
    WriteAll(destination, buffer.data(), static_cast<std::size_t>(count));
    offset += count;
  }
}

}  // namespace

ReplaceError::ReplaceError(Stage stage, int error, const std::string& reason)
    : std::runtime_error(std::string(StageText(stage)) + ": " + reason),
      stage_(stage),
      error_(error),
      reason_(reason) {}

void Replacement::Descriptor::Reset(int fd) {
  // Linux releases the descriptor whatever close reports; the content was synced already.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Replacement::Replacement(const std::string& path, Staging staging) {
  ResolveLinks(path);
  CheckReplaceable();
  OpenFolder();
  RemoveLeftovers();
  if (staging == Staging::Unnamed && OpenUnnamed()) return;
  if (staging != Staging::Named && OpenMemory()) return;
  road_ = Road::Named;
  file_.Reset(CreateNamed(Stage::Opening));
}

Replacement::~Replacement() {
  // Before the file closes, so that its lock keeps other saves off it until it is gone.
  if (!temporary_.empty()) ::unlinkat(folder_.Get(), temporary_.c_str(), 0);
}

// A save onto a symbolic link writes the file it names; the link stays a link.
void Replacement::ResolveLinks(const std::string& path) {
  target_ = path;
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (::lstat(target_.c_str(), &status) != 0) {
      if (errno != ENOENT) Fail(Stage::Opening, errno);
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      replaced_ = status;
      break;
    }
    if (hops == MaxLinkHops) Fail(Stage::Opening, ELOOP);
    std::vector<char> link(static_cast<std::size_t>(std::max<off_t>(status.st_size, 255)) + 1);
    ssize_t length;
    while ((length = ::readlink(target_.c_str(), link.data(), link.size())) ==
           static_cast<ssize_t>(link.size())) {
      link.resize(2 * link.size());  // the link changed since lstat
    }
    if (length < 0) Fail(Stage::Opening, errno);
    const std::string pointed(link.data(), static_cast<std::size_t>(length));
    if (pointed.starts_with('/')) {
      target_ = pointed;
    } else {
      const std::size_t slash = target_.rfind('/');
      target_ = slash == std::string::npos ? pointed : target_.substr(0, slash + 1) + pointed;
    }
  }
  const std::size_t slash = target_.rfind('/');
  name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (name_.empty()) Fail(Stage::Opening, ENOENT);
}

void Replacement::CheckReplaceable() const {
  if (!replaced_) return;
  if (S_ISDIR(replaced_->st_mode)) Fail(Stage::Opening, EISDIR, "it is a folder");
  // A rename would put a file where the device or pipe was, instead of writing to it.
  if (!S_ISREG(replaced_->st_mode)) {
    Fail(Stage::Opening, 0, "it is a device, pipe or socket, not a regular file");
  }
  // The folder may allow a rename over a file that its owner protected from writing.
  if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    Fail(Stage::Opening, errno);
  }
}

void Replacement::OpenFolder() {
  const std::size_t slash = target_.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  int fd = Retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  folderListable_ = fd >= 0;
  // A folder that this user may enter and write but not list still takes new files.
  if (fd < 0 && errno == EACCES) {
    fd = Retry([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  }
  if (fd < 0) Fail(Stage::Opening, errno);
  folder_.Reset(fd);
}

// Removes what earlier saves of this target left when they were killed: files that only this
// program names so, that this user owns, and whose maker no longer holds its lock. Where locks
// are not supported nothing is removed, since a save in progress cannot be told from a dead one.
void Replacement::RemoveLeftovers() const {
  if (!folderListable_) return;
  const std::string prefix = TemporaryPrefix(name_);
  std::vector<std::string> leftovers;
  {
    const int listing =
        Retry([&] { return ::openat(folder_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (IsTemporaryOf(entry->d_name, prefix)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : leftovers) {
    struct stat named;
    if (::fstatat(folder_.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) {
      continue;
    }
    const auto open = [&](int mode) {
      return Retry([&] {
        return ::openat(folder_.Get(), name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      });
    };
    int fd = open(O_RDONLY);
    if (fd < 0) fd = open(O_WRONLY);
    if (fd < 0) continue;
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(folder_.Get(), name.c_str(), 0);
    }
    ::close(fd);
  }
}

// False where the folder's file system (or the kernel) has no unnamed files, or where they
// cannot be given a name afterwards.
bool Replacement::OpenUnnamed() {
  const int fd =
      Retry([&] { return ::openat(folder_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
  if (fd < 0) {
    if (NoUnnamedFiles(errno)) return false;
    Fail(Stage::Opening, errno);
  }
  Descriptor file(fd);
  // The name is given through /proc, which a process may lack.
  if (::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) return false;
  // Taken before the file has any name, so that no other save ever finds it unlocked.
  ::flock(fd, LOCK_EX);
  road_ = Road::Unnamed;
  file_.Reset(file.Release());
  return true;
}

bool Replacement::OpenMemory() {
  const int fd = ::memfd_create("replacement", MFD_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) return false;
    Fail(Stage::Opening, errno);
  }
  road_ = Road::Memory;
  file_.Reset(fd);
  return true;
}

// A new file beside the target under a temporary name, locked. Another save of the same target
// may remove it between its creation and the lock (it cannot tell it from a leftover then);
// a file that lost its name so is given up for another.
int Replacement::CreateNamed(Stage stage) {
  for (int attempt = 0; attempt < NameAttempts; ++attempt) {
    const std::string name = TemporaryName();
    // Exclusive creation: never write into a file that something else owns.
    const int fd = Retry([&] {
      return ::openat(folder_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      Fail(stage, errno);
    }
    Descriptor file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat status;
    if (::fstat(fd, &status) != 0) Fail(stage, errno);
    if (status.st_nlink == 0) continue;
    temporary_ = name;
    return file.Release();
  }
  Fail(stage, EEXIST);
}

std::string Replacement::TemporaryName() const {
  return TemporaryPrefix(name_) + Hex(RandomBits()) + std::string(TemporaryTag);
}

void Replacement::Write(const void* data, std::size_t bytes) {
  WriteAll(file_.Get(), static_cast<const char*>(data), bytes);
}

void Replacement::CopyFrom(int source) { CopyInto(file_.Get(), source); }

void Replacement::Commit() {
  if (road_ == Road::Memory) {
    // Every byte is ready: only now does a file appear beside the target.
    Descriptor staged(file_.Release());
    file_.Reset(CreateNamed(Stage::Naming));
    CopyInto(file_.Get(), staged.Get());
  }
  KeepMetadata();
  // Errors that some file systems report late come now, while the earlier file stands; and
  // after a power loss the name will not point to a file whose content never reached the disk.
  if (Retry([&] { return ::fsync(file_.Get()); }) != 0) Fail(Stage::Writing, errno);
  Name();
  // The new entry itself reaches the disk. Some file systems cannot sync a folder (or this
  // descriptor of it); their entries are as safe then as they can be.
  if (Retry([&] { return ::fsync(folder_.Get()); }) != 0 && errno != EINVAL && errno != EROFS &&
      errno != EBADF && errno != EOPNOTSUPP) {
    Fail(Stage::Writing, errno);
  }
  file_.Reset();
}

// What the replaced file's owner, group, permissions and attributes were, as far as this user
// may give them to the new file.
void Replacement::KeepMetadata() {
  if (!replaced_) return;
  const int fd = file_.Get();
  struct stat now;
  if (::fstat(fd, &now) != 0) Fail(Stage::Writing, errno);
  // Only root may give a file away; a member of the replaced file's group may give it that
  // group. What cannot be given leaves the saver's own.
  if (now.st_uid != replaced_->st_uid || now.st_gid != replaced_->st_gid) {
    if (::fchown(fd, replaced_->st_uid, replaced_->st_gid) != 0) {
      if (!NothingToKeep(errno)) Fail(Stage::Writing, errno);
      if (::fchown(fd, static_cast<uid_t>(-1), replaced_->st_gid) != 0 && !NothingToKeep(errno)) {
        Fail(Stage::Writing, errno);
      }
    }
    if (::fstat(fd, &now) != 0) Fail(Stage::Writing, errno);
  }
  // Set-user-ID and set-group-ID run a program with the rights of its owner or group: never
  // with those of someone other than whose they were.
  mode_t mode = replaced_->st_mode & 07777;
  if (now.st_uid != replaced_->st_uid) mode &= ~(S_ISUID | S_ISGID);
  if (now.st_gid != replaced_->st_gid) mode &= ~S_ISGID;
  // A file system without permission bits (FAT, say) refuses to set them.
  if (::fchmod(fd, mode) != 0 && !NothingToKeep(errno)) Fail(Stage::Writing, errno);
  CopyExtendedAttributes();
}

// The user's own attributes and the access ACL: without the ACL, the group bits of the mode,
// which are its mask, would open the file to the whole group. Security labels are the system's
// to give. What this user may not set, or the file system cannot hold, stays behind.
void Replacement::CopyExtendedAttributes() {
  std::vector<char> names;
  while (true) {
    const ssize_t size = ::llistxattr(target_.c_str(), nullptr, 0);
    if (size < 0 && NothingToKeep(errno)) return;
    if (size < 0) Fail(Stage::Writing, errno);
    if (size == 0) return;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = ::llistxattr(target_.c_str(), names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (NothingToKeep(errno)) return;
    if (errno != ERANGE) Fail(Stage::Writing, errno);  // ERANGE: one was added meanwhile
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.") && name != "system.posix_acl_access") continue;
    const ssize_t size = ::lgetxattr(target_.c_str(), name.c_str(), nullptr, 0);
    if (size < 0 && NothingToKeep(errno)) continue;
    if (size < 0) Fail(Stage::Writing, errno);
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(target_.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && NothingToKeep(errno)) continue;
    if (got < 0) Fail(Stage::Writing, errno);
    if (::fsetxattr(file_.Get(), name.c_str(), value.data(), static_cast<std::size_t>(got), 0) !=
            0 &&
        !NothingToKeep(errno)) {
      Fail(Stage::Writing, errno);
    }
  }
}

// A new name links the file directly; an existing file is replaced in one step by a rename
// from a temporary name, which the file has only for that moment.
void Replacement::Name() {
  if (road_ == Road::Unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.Get());
    const auto link = [&](const std::string& name) {
      return ::linkat(AT_FDCWD, self.c_str(), folder_.Get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    if (!replaced_) {
      if (link(name_)) return;
      // Someone made the file meanwhile: replaced like any existing one.
      if (errno != EEXIST) Fail(Stage::Naming, errno);
    }
    for (int attempt = 0; attempt < NameAttempts && temporary_.empty(); ++attempt) {
      const std::string name = TemporaryName();
      if (link(name)) {
        temporary_ = name;
      } else if (errno != EEXIST) {
        Fail(Stage::Naming, errno);
      }
    }
    if (temporary_.empty()) Fail(Stage::Naming, EEXIST);
  }
  if (::renameat(folder_.Get(), temporary_.c_str(), folder_.Get(), name_.c_str()) != 0) {
    Fail(Stage::Naming, errno);
  }
  temporary_.clear();
}

}  // namespace platform
