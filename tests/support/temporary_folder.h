#pragma once
// Folders for tests that write files: each test run gets its own, since other runs of the
// suite may be going on at the same time.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// A new, empty folder under the system's temporary folder, removed with everything in
// it when the object goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix = "qiv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    // A test may have taken away write permission; give it back to remove everything.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A character device for tests of refusing to replace one. As root, a null device of the test's
// own in folder (named "null"): a save that wrongly replaced it must not replace the system's
// /dev/null. Otherwise the system's, whose folder only root may change. "" where root cannot
// make a device here.
inline std::string NullDeviceFor(const TemporaryFolder& folder) {
  if (::geteuid() != 0) return "/dev/null";
  const std::string device = folder.PathOf("null");
  return ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? device : "";
}

// Makes a folder the current one for as long as the object lives.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace testing_support
