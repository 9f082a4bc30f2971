#pragma once
// Putting a new file in the place of a path as one step: the user's file is either the earlier
// one or the whole new one, and a save that fails or is killed leaves nothing behind. No Qt.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace xlsx {

class Replacement {
 public:
  // Follows symbolic links at path to the file they name, checks that this file may be
  // replaced (a regular file that the user may write, or none yet) and opens a new file in its
  // folder: an unnamed one where the file system has them, else one under a temporary name.
  // Throws Error naming path, with the system's reason, when any of it fails.
  explicit Replacement(const std::string& path);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Copies every byte of the file open at source into the new file, gives it the replaced
  // file's permission bits and then its name. Throws Error naming path when any of it fails;
  // the file at path is then as it was.
  void Publish(int source);

 private:
  [[noreturn]] void Fail(const std::string& reason) const;
  [[noreturn]] void FailWithErrno() const;
  void OpenNamed();
  void CopyFrom(int source);
  std::string LinkUnderTemporaryName(const std::string& from);

  std::string path_;    // as the user gave it, for messages
  std::string target_;  // the file that the save replaces, links followed
  std::optional<struct stat> replaced_;
  int descriptor_ = -1;
  std::string temporary_;  // the named file's name until it is renamed; "" for an unnamed file
};

}  // namespace xlsx
