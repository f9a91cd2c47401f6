#include "tests/stand-ins/gateway_standin.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace trevik::testing {
namespace {

// Bytes written on `fd` that the peer has not read yet (Unix stream sockets charge them to
// the sender until the receiver consumes them).
int unread(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

// Waits (bounded) until the peer has read everything written so far, or has gone.
void waitDrained(int fd) {
  for (int i = 0; i < 5000 && unread(fd) > 0; ++i) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

}  // namespace

GatewayStandIn::GatewayStandIn(std::string socketPath, Behaviour behaviour)
    : socketPath_(std::move(socketPath)), behaviour_(std::move(behaviour)) {
  ::unlink(socketPath_.c_str());
  listenFd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (!listenFd_ || ::bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.Get(), 16) != 0) {
    throw std::runtime_error("gateway stand-in: cannot listen on " + socketPath_ + ": " +
                             std::strerror(errno));
  }
  wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

GatewayStandIn::~GatewayStandIn() {
  uint64_t one = 1;
  (void)!::write(wakeFd_.Get(), &one, sizeof one);
  thread_.join();
  ::unlink(socketPath_.c_str());
}

void GatewayStandIn::Set(Behaviour behaviour) {
  absl::MutexLock lock(&mu_);
  behaviour_ = std::move(behaviour);
}

std::vector<std::string> GatewayStandIn::Received() {
  absl::MutexLock lock(&mu_);
  return received_;
}

bool GatewayStandIn::WaitFor(size_t n, std::chrono::milliseconds limit) {
  absl::MutexLock lock(&mu_);
  auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return served_ >= n; };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::FromChrono(limit));
}

void GatewayStandIn::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    base::UniqueFd conn(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    Behaviour b;
    {
      absl::MutexLock lock(&mu_);
      b = behaviour_;
    }
    handle(conn.Get(), b);
    conn.Reset();
    absl::MutexLock lock(&mu_);
    ++served_;
  }
}

void GatewayStandIn::handle(int fd, const Behaviour& b) {
  std::string got;
  char buf[512];
  // The command ends at its line feed; a client that never sends one is cut off at 4 KiB, at
  // the end of its stream or after 10 s.
  while (got.find('\n') == std::string::npos && got.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  {
    absl::MutexLock lock(&mu_);
    received_.push_back(got);
  }
  if (b.OnCommand) b.OnCommand(got);
  if (b.Silent) {
    // Until the client hangs up (bounded, so a stuck test cannot hold the stand-in forever).
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  for (size_t i = 0; i < b.Parts.size(); ++i) {
    if (i > 0) waitDrained(fd);
    (void)!::send(fd, b.Parts[i].data(), b.Parts[i].size(), MSG_NOSIGNAL);
  }
  waitDrained(fd);
}

}  // namespace trevik::testing
