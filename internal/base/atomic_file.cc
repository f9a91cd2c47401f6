#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/status.h"
#include "internal/base/unique_fd.h"

namespace trevik::base {
namespace {

// Like the kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file `path` finally names, following symbolic links (also one that points nowhere yet),
// and that file's mode when it exists.
absl::Status resolve(std::string path, std::string& target, mode_t& mode, bool& exists) {
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrnoStatus(errno, "stat " + path);
      target = path;
      exists = false;
      return absl::OkStatus();
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) return ErrnoStatus(EISDIR);
      target = path;
      mode = st.st_mode & 07777;
      exists = true;
      return absl::OkStatus();
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return ErrnoStatus(errno, "readlink " + path);
    std::string link(buf, static_cast<size_t>(n));
    path = !link.empty() && link[0] == '/' ? link : dirOf(path) + "/" + link;
  }
  return ErrnoStatus(ELOOP);
}

absl::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string target;
  bool exists = false;
  if (absl::Status s = resolve(path, target, mode, exists); !s.ok()) return s;
  const std::string dir = dirOf(target);
  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp creates the file 0600, so nobody else can open it before it has its mode; fchmod
  // then gives the exact mode, whatever the umask.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return ErrnoStatus(errno, "create temporary file in " + dir);
  absl::Status s;
  if (::fchmod(fd.Get(), mode) != 0) s = ErrnoStatus(errno, "chmod");
  if (s.ok()) s = writeAll(fd.Get(), data);
  if (s.ok() && ::fsync(fd.Get()) != 0) s = ErrnoStatus(errno, "sync");
  if (absl::Status closed = fd.Close(); !closed.ok() && s.ok()) s = closed;
  if (s.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) s = ErrnoStatus(errno, "rename");
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The rename itself is durable only once the directory is.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return ErrnoStatus(errno, "open " + dir);
  if (::fsync(dfd.Get()) != 0) return ErrnoStatus(errno, "sync " + dir);
  return absl::OkStatus();
}

}  // namespace

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return Wrap(writeAtomic(path, data, mode), "write " + path);
}

}  // namespace trevik::base
