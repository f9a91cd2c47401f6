/*
 * Opens a Unix stream socket, sends one reload command and turns the reply into a status.
 * ReloadGateway runs dial, sendCommand and readAnswer in that order on one descriptor, and a
 * failure in one ends the call under that step's name. What was read goes to JudgeGatewayAnswer,
 * whose error text is passed on without a prefix. Connecting has a time limit of its own; sending
 * and reading share a second one.
 */
#include "internal/provision/gateway.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/base/status.h"
#include "internal/base/unique_fd.h"

namespace trevik::provision {
namespace {

constexpr std::string_view kCommand = "reload trevway\n";
constexpr absl::Duration kConnectLimit = absl::Seconds(2);
constexpr absl::Duration kAnswerLimit = absl::Seconds(2);
constexpr size_t kMaxAnswer = 256;

absl::Status timeoutError(std::string_view context) {
  return absl::DeadlineExceededError(std::string(context) + ": i/o timeout");
}

void setSendTimeout(int fd, absl::Duration d) {
  timeval tv = absl::ToTimeval(d);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking Unix-socket connect waits on a full backlog for at most the send time-out, and
// so does the write of a command that does not fit the peer's buffer.
absl::Status dial(int fd, const std::string& path, absl::Duration limit) {
  const std::string context = "dial " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the copy below includes: on Linux sun_path
  // has 108 bytes, so 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError(context + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  setSendTimeout(fd, limit);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // The socket is blocking, so these codes mean that the send time-out ran out.
    if (errno == EAGAIN || errno == EINPROGRESS) return timeoutError(context);
    return base::ErrnoStatus(errno, context);
  }
  return absl::OkStatus();
}

absl::Status sendCommand(int fd, absl::Duration limit) {
  setSendTimeout(fd, limit);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process.
    n = ::send(fd, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return timeoutError("write");
    return base::ErrnoStatus(errno, "write");
  }
  if (static_cast<size_t>(n) != kCommand.size()) {
    return absl::UnavailableError("write: short write");
  }
  return absl::OkStatus();
}

// Reads until a line feed, the end of the stream, kMaxAnswer bytes or the deadline. Fails only
// when not a single byte arrived.
absl::StatusOr<std::string> readAnswer(int fd, absl::Time deadline) {
  std::string answer;
  char buf[kMaxAnswer];
  while (answer.size() < kMaxAnswer) {
    // Taken anew each round, so a peer sending byte by byte cannot stretch the deadline.
    const absl::Duration left = deadline - absl::Now();
    pollfd p{fd, POLLIN, 0};
    // The conversion cuts off fractions, so 0.4 ms left would poll for 0 ms; adding one makes it 1
    // ms.
    int r = left <= absl::ZeroDuration()
                ? 0
                : ::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left) + 1));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus(errno, "poll");
    }
    if (r == 0) {
      if (answer.empty()) return timeoutError("read");
      break;
    }
    // Asking only for the room left keeps the answer within the cap. MSG_DONTWAIT sends a false
    // readiness report back to poll instead of blocking past the deadline.
    ssize_t n = ::recv(fd, buf, kMaxAnswer - answer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (!answer.empty()) break;
      return base::ErrnoStatus(errno, "read");
    }
    if (n == 0) {
      if (answer.empty()) return absl::UnavailableError("EOF");
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
    // Earlier chunks held no line feed, or the loop would have ended, so searching the new one is
    // enough.
    if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  return answer;
}

}  // namespace

absl::Status JudgeGatewayAnswer(std::string_view answer) {
  if (answer.starts_with("error: ")) {
    return absl::FailedPreconditionError(std::string(answer.substr(7)));
  }
  if (answer.starts_with("error:")) return absl::FailedPreconditionError(std::string(answer));
  return absl::OkStatus();
}

absl::Status ReloadGateway(const base::Context& ctx, const std::string& socketPath) {
  if (absl::Status s = ctx.Err(); !s.ok()) return base::Wrap(s, "connect to trevctl");
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return base::ErrnoStatus(errno, "connect to trevctl: socket");
  if (absl::Status s = dial(sock.Get(), socketPath, std::min(kConnectLimit, ctx.Remaining()));
      !s.ok()) {
    return base::Wrap(s, "connect to trevctl");
  }
  // Counted from after the connect: a connect of 1.5 s still leaves 2 s here, and a send of 0.5 s
  // then leaves the read 1.5 s, if ctx allows that much.
  const base::Context answer = ctx.Within(kAnswerLimit);
  if (absl::Status s = sendCommand(sock.Get(), answer.Remaining()); !s.ok()) {
    return base::Wrap(s, "send command");
  }
  auto got = readAnswer(sock.Get(), answer.deadline());
  if (!got.ok()) return base::Wrap(got.status(), "read response");
  return JudgeGatewayAnswer(*got);
}

}  // namespace trevik::provision
