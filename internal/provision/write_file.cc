/*
 * Creates a file that must not exist yet, by filling a temporary file beside it and linking that
 * to the final name once mode, content and sync have all succeeded.
 */
#include "internal/provision/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/status.h"
#include "internal/base/unique_fd.h"

namespace trevik::provision {
namespace {

// write may take fewer bytes than asked, so the loop drops what was written and goes on; an
// interrupted call is repeated.
absl::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CreateFileExclusive(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600: a secret is never readable by others, not even
  // for an instant.
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::ErrnoStatus(errno, "open " + path);
  absl::Status s;
  if (::fchmod(fd.Get(), mode) != 0) s = base::ErrnoStatus(errno, "chmod " + tmp);
  if (s.ok()) s = writeAll(fd.Get(), content);
  if (s.ok() && ::fsync(fd.Get()) != 0) s = base::ErrnoStatus(errno, "sync " + tmp);
  // Close runs even after a failure, but its error counts only when nothing failed earlier.
  if (absl::Status closed = fd.Close("close " + tmp); !closed.ok() && s.ok()) s = closed;
  // The temporary name is removed in either case; after a successful link the data lives on under
  // path.
  if (s.ok() && ::link(tmp.c_str(), path.c_str()) != 0) {
    s = errno == EEXIST ? absl::AlreadyExistsError(path + " exists")
                        : base::ErrnoStatus(errno, "link " + path);
  }
  ::unlink(tmp.c_str());
  return s;
}

}  // namespace trevik::provision
