#include "xlsx/replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "xlsx/error.h"

namespace xlsx {
namespace {

constexpr int MaxLinkHops = 40;  // as the kernel's own limit for a path
constexpr std::size_t CopyChunkBytes = 1 << 16;

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string TemporaryNameBeside(const std::string& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random()));
  return target + suffix;
}

bool Unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

Replacement::Replacement(const std::string& path) : path_(path), target_(path) {
  // A save onto a symbolic link writes the file it names; the link stays a link.
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (lstat(target_.c_str(), &status) != 0) {
      if (errno != ENOENT) FailWithErrno();
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      replaced_ = status;
      break;
    }
    if (hops == MaxLinkHops) Fail(std::strerror(ELOOP));
    std::vector<char> link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    const ssize_t length = readlink(target_.c_str(), link.data(), link.size());
    if (length < 0) FailWithErrno();
    const std::string pointed(link.data(), static_cast<std::size_t>(length));
    target_ = pointed.starts_with('/') ? pointed : FolderOf(target_) + "/" + pointed;
  }
  if (replaced_) {
    if (S_ISDIR(replaced_->st_mode)) Fail("it is a folder");
    if (!S_ISREG(replaced_->st_mode))
      Fail("it is a device, pipe or socket, not a file that a workbook could replace");
    // The folder may allow a rename over a file that its owner protected from writing.
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) FailWithErrno();
  }
  descriptor_ = open(FolderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (descriptor_ < 0) {
    if (!Unsupported(errno)) FailWithErrno();
    OpenNamed();
  }
}

Replacement::~Replacement() {
  if (descriptor_ >= 0) close(descriptor_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void Replacement::Fail(const std::string& reason) const { FailToWrite(path_, reason); }

void Replacement::FailWithErrno() const { Fail(std::strerror(errno)); }

// Where the file system has no unnamed files: a new file under a name of its own, created
// exclusively so that it is never one that something else owns.
void Replacement::OpenNamed() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = TemporaryNameBeside(target_);
    descriptor_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ >= 0) {
      temporary_ = name;
      return;
    }
    if (errno != EEXIST) break;
  }
  FailWithErrno();
}

void Replacement::CopyFrom(int source) {
  if (ftruncate(descriptor_, 0) != 0 || lseek(descriptor_, 0, SEEK_SET) != 0) FailWithErrno();
  std::vector<char> chunk(CopyChunkBytes);
  for (off_t offset = 0;;) {
    const ssize_t count = pread(source, chunk.data(), chunk.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) FailWithErrno();
    if (count == 0) break;
    offset += count;
    for (ssize_t written = 0; written < count;) {
      const ssize_t n =
          write(descriptor_, chunk.data() + written, static_cast<std::size_t>(count - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailWithErrno();
      written += n;
    }
  }
  // A file system without permission bits (FAT, say) refuses to set them; there is nothing to
  // keep then.
  if (replaced_ && fchmod(descriptor_, replaced_->st_mode & 07777) != 0 && errno != EPERM &&
      errno != EOPNOTSUPP) {
    FailWithErrno();
  }
  // Errors that some file systems report late come now, while the earlier file stands.
  if (fsync(descriptor_) != 0) FailWithErrno();
}

std::string Replacement::LinkUnderTemporaryName(const std::string& from) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = TemporaryNameBeside(target_);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) break;
  }
  return {};
}

void Replacement::Publish(int source) {
  CopyFrom(source);
  if (temporary_.empty()) {
    // The unnamed file gets a name through its /proc link, which needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
    if (!replaced_ &&
        linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return;
    }
    temporary_ = LinkUnderTemporaryName(self);
    if (temporary_.empty()) {
      // No /proc, or one that this process may not use: the file again, under a name of its own.
      close(descriptor_);
      descriptor_ = -1;
      OpenNamed();
      CopyFrom(source);
    }
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) FailWithErrno();
  temporary_.clear();
}

}  // namespace xlsx
