// File-system helpers of the tests that write configuration trees: a directory that refuses new
// entries (also to root), the tree below a directory, a file's mode.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace trevik::testing {

// Makes `dir` refuse new entries for the duration of the object, also for root (who ignores
// modes): a read-only tmpfs over it, or failing that the immutable attribute.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0555);
      how_ = Mode;
      return;
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) {
      how_ = Mount;
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) how_ = Immutable;
    }
    if (fd >= 0) ::close(fd);
    if (how_ == None) ADD_FAILURE() << "cannot make " << dir_ << " read-only";
  }
  ~ReadOnlyDir() {
    if (how_ == Mode) ::chmod(dir_.c_str(), 0755);
    if (how_ == Mount) ::umount(dir_.c_str());
    if (how_ == Immutable) {
      int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  enum How { None, Mode, Mount, Immutable };
  std::string dir_;
  How how_ = None;
};

// Every path under `root`, relative to it (directories end in "/").
inline std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    out.insert(it->is_directory() ? rel + "/" : rel);
  }
  return out;
}

inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

}  // namespace trevik::testing
