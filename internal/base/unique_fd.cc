#include "internal/base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/status.h"

namespace trevik::base {

void UniqueFd::Reset(int fd) {
  // close's error is of no use here: the descriptor is gone either way (Linux never keeps it
  // open after EINTR), and retrying could close a number another thread just got.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

absl::Status UniqueFd::Close(std::string_view context) {
  const int fd = Release();
  if (fd < 0) return absl::OkStatus();
  if (::close(fd) != 0) return ErrnoStatus(errno, context);
  return absl::OkStatus();
}

}  // namespace trevik::base
