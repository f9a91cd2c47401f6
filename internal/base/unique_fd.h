// UniqueFd owns one file descriptor and closes it when it goes, so that no early return, refused
// connection or failed set-up step leaks one, and no descriptor is closed twice (which, with
// numbers reused at once, would close whatever got that number next).
//
// Thread-safety: none of its own, like the int it replaces. The owner moves it where it goes;
// Get() hands the number to calls that only use it.
//
//   base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
//   if (!fd) return ErrnoStatus(errno, "socket");
//   if (::connect(fd.Get(), ...) != 0) return ErrnoStatus(errno, "connect");  // closed here
//   return Conn(std::move(fd));
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace trevik::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`; a negative number (a failed open) is held as none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned here; -1 when there is none.
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it (to a library that closes it itself).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, and takes `fd` instead.
  void Reset(int fd = -1);
  // Closes now and says whether close succeeded, for files whose writes close may still report
  // failing (NFS, a full disk). Holds none afterwards, whatever the outcome. The error reads
  // "<context>: <cause>".
  absl::Status Close(std::string_view context = "close");

 private:
  int fd_ = -1;
};

}  // namespace trevik::base
