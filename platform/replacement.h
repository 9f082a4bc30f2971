#pragma once
// Putting new content in the place of a file as one step: whoever opens the path finds the
// earlier file whole or the new one whole, whether the save fails, the saving process is
// killed, or (once Commit has returned) the machine loses power. Plain C++ and Linux, no Qt.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// Where a replacement failed. Each caller words its own message from it.
enum class Stage {
  Opening,  // the path cannot be replaced (it is a folder, a pipe, protected, ...) or no new
            // file can be made beside it
  Writing,  // writing, copying or syncing the new content, or giving it the replaced file's
            // owner, permissions and attributes
  Naming,   // giving the finished file the path's name
};

class ReplaceError : public std::runtime_error {
 public:
  ReplaceError(Stage stage, int error, const std::string& reason);

  Stage stage() const { return stage_; }
  // The system's errno, or 0 where the reason is the module's own.
  int error() const { return error_; }
  // The system's text for error, or the module's own reason ("it is a folder").
  const std::string& reason() const { return reason_; }

 private:
  Stage stage_;
  int error_;
  std::string reason_;
};

// Where the new content waits until Commit.
enum class Staging {
  // In an unnamed file in the target's folder; where the file system has none, as InMemory.
  Unnamed,
  // In an anonymous file in memory, copied into a file under a temporary name beside the target
  // at Commit; where the system has no such memory files, as Named.
  InMemory,
  // In a file under a temporary name beside the target from the start. A killed save leaves it
  // behind, until a later save of the same target removes it.
  Named,
};

// The replacement of one file. A symbolic link at the path is followed to the file it names
// (created if it does not exist); the link stays a link. Replacing an existing file keeps its
// owner and group where the system lets this user give them, its permission bits (without
// set-user-ID or set-group-ID where owner or group changed), its user.* extended attributes and
// its access ACL; what the file system cannot hold (FAT has neither owners nor permission
// bits) is left, and the save goes on. Other hard links of the replaced file keep its earlier
// content. Temporary names have a fixed length whatever the target's, so any name the file system
// allows can be replaced, and a save removes what earlier saves of the same target left when
// killed.
class Replacement {
 public:
  // Checks that the path names a regular file that this user may write, or none yet, and opens
  // the new file. Throws ReplaceError (Stage::Opening) without touching anything when not.
  explicit Replacement(const std::string& path, Staging staging = Staging::Unnamed);
  // Without Commit, the earlier file stays and nothing new is left.
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Appends bytes to the new content. Throws ReplaceError (Stage::Writing).
  void Write(const void* data, std::size_t bytes);
  // Appends every byte of the file open at source, from its start. Throws ReplaceError
  // (Stage::Writing).
  void CopyFrom(int source);
  // Makes the new content the file at the path, synced to the disk with the folder's entry.
  // Throws ReplaceError (Stage::Writing or Stage::Naming); the path is then as it was, except
  // where syncing the folder failed (Stage::Writing, after the new file took the name: it may
  // not outlive a power loss).
  void Commit();

 private:
  enum class Road { Unnamed, Memory, Named };

  void ResolveLinks(const std::string& path);
  void CheckReplaceable() const;
  void OpenFolder();
  void RemoveLeftovers() const;
  bool OpenUnnamed();
  bool OpenMemory();
  int CreateNamed(Stage stage);
  void KeepMetadata();
  void CopyExtendedAttributes();
  void Name();
  std::string TemporaryName() const;

  // An open file descriptor, closed with its owner.
  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1);
    int Release() { return std::exchange(fd_, -1); }

   private:
    int fd_ = -1;
  };

  std::string target_;  // links followed
  std::string name_;    // the target's name within its folder
  std::optional<struct stat> replaced_;
  Descriptor folder_;
  bool folderListable_ = false;
  Road road_ = Road::Unnamed;
  Descriptor file_;        // where the content is being written
  std::string temporary_;  // the name that file_ has in the folder until it is renamed
};

}  // namespace platform
