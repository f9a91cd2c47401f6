#include "internal/protocol/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/status.h"

namespace trevik::protocol {

// One accepted connection. `busy` is true while a request is being handled: Stop shuts down
// only the reading side of idle connections, so a handler still writes its answer.
struct Server::Conn {
  int fd = -1;
  bool busy = false;  // guarded by Server::mu_
};

Server::Server(std::string socketPath, Handler handler)
    : socketPath_(std::move(socketPath)), handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

std::unique_ptr<Server> NewServer(std::string socketPath, Handler handler) {
  return std::make_unique<Server>(std::move(socketPath), std::move(handler));
}

absl::Status Server::Start() {
  // A socket left by an earlier run is removed; a directory is never touched (unlink fails
  // on it and listen then reports the path as in use).
  struct stat st;
  if (::lstat(socketPath_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoStatus(errno, "remove socket");
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError("listen: socket path too long: " + socketPath_);
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "listen");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "listen");
  }
  if (::chmod(socketPath_.c_str(), 0660) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "chmod socket");
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "listen");
  }
  listenFd_ = fd;
  TLOG("[server] listening on {}", socketPath_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return absl::OkStatus();
}

void Server::acceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      TLOG("[server] accept error: {}", std::strerror(errno));
      continue;
    }
    if (lifetime_.stop_requested()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (lifetime_.stop_requested()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      TLOG("[server] accept error: {}", std::strerror(errno));
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running connections a moment to finish instead of
        // spinning on the same error.
        ::usleep(10000);
      }
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    {
      std::lock_guard lock(mu_);
      if (lifetime_.stop_requested()) {
        ::close(fd);
        return;
      }
      conns_.insert(conn);
      ++running_;
    }
    std::thread([this, conn] { connLoop(conn); }).detach();
  }
}

void Server::connLoop(std::shared_ptr<Conn> conn) {
  FdStream stream(conn->fd);
  std::stop_token ctx = lifetime_.get_token();
  for (;;) {
    if (ctx.stop_requested()) break;
    auto body = readMessage(stream);
    if (!body.ok()) {
      // Stop shuts idle connections down: that reads as a plain end of stream.
      if (!IsEOF(body.status())) TLOG("[server] read error: {}", body.status().message());
      break;
    }
    {
      std::lock_guard lock(mu_);
      conn->busy = true;
    }
    auto req = DecodeRequest(*body);
    absl::Status written;
    if (!req.ok()) {
      (void)writeResponse(stream, Failure("", "DECODE_ERROR", std::string(req.status().message())));
    } else {
      Response resp = handler_(ctx, *req);
      written = writeResponse(stream, resp);
    }
    {
      std::lock_guard lock(mu_);
      conn->busy = false;
    }
    if (!written.ok()) {
      TLOG("[server] write error: {}", written.message());
      break;
    }
  }
  std::lock_guard lock(mu_);
  ::close(conn->fd);
  conn->fd = -1;
  conns_.erase(conn);
  if (--running_ == 0) idle_.notify_all();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || listenFd_ < 0) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
    lifetime_.request_stop();
    // Wakes the accept loop; closing the descriptor follows once it has returned.
    char b = 1;
    (void)!::write(wakeFds_[1], &b, 1);
    for (const auto& c : conns_) {
      if (!c->busy) ::shutdown(c->fd, SHUT_RD);
    }
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = -1;
  {
    std::unique_lock lock(mu_);
    // A handler that finished after the sweep above loops back to its stop check and ends;
    // one still reading a frame body it had started is shut down here as well.
    while (running_ > 0) {
      for (const auto& c : conns_) {
        if (!c->busy) ::shutdown(c->fd, SHUT_RD);
      }
      idle_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  ::unlink(socketPath_.c_str());
  TLOG("[server] stopped");
}

}  // namespace trevik::protocol
