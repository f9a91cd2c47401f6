/*
 * Carries requests to a service over a Unix stream socket, one framed message out and one back.
 * Pool::Call takes an idle Client or dials a new one, runs a single exchange on it, then queues
 * the Client again or closes it, depending on the outcome. Client and Pool each have their own
 * mutex: the first is held through a whole exchange, the second just while the idle queue changes.
 */
#include "internal/protocol/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include "absl/time/clock.h"
#include "internal/base/status.h"
#include "internal/base/unique_fd.h"

namespace trevik::protocol {

Client::Client(std::string socketPath) : socketPath_(std::move(socketPath)) {}

Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(std::string socketPath) {
  return std::make_unique<Client>(std::move(socketPath));
}

absl::Status Client::Connect() {
  absl::MutexLock lock(&mu_);
  if (fd_) return absl::OkStatus();
  const std::string context = "dial " + socketPath_;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 characters
  // passes and one of 108 is refused.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError(context + ": socket path too long");
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::ErrnoStatus(errno, context);
  // A Unix-socket connect does not block on a live listener; a full backlog answers EAGAIN.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::ErrnoStatus(errno, context);
  }
  fd_ = std::move(fd);
  return absl::OkStatus();
}

// Waits for a running Call to release mu_, so it can't cut an exchange short; the stop token or
// the deadline does that.
absl::Status Client::Close() {
  absl::MutexLock lock(&mu_);
  return fd_.Close();
}

bool Client::connected() {
  absl::MutexLock lock(&mu_);
  return static_cast<bool>(fd_);
}

absl::StatusOr<Response> Client::Call(const base::Context& ctx, const Request& req) {
  absl::MutexLock lock(&mu_);
  if (!fd_) return absl::FailedPreconditionError("not connected");
  if (absl::Status s = ctx.Err(); !s.ok()) return s;
  const int64_t ms = req.TimeoutMs == 0 ? kDefaultTimeoutMs : req.TimeoutMs;
  // With timeout_ms 200 and a context ending in 100 ms, the exchange gets 100 ms; a negative
  // timeout gives a deadline already past.
  FdStream stream(fd_.Get(), std::min(absl::Now() + absl::Milliseconds(ms), ctx.deadline()));
  auto body = Encode(req);
  if (!body.ok()) return base::Wrap(body.status(), "encode request");
  // A stop wakes the exchange by shutting the socket down; the connection is then dropped.
  // A failed exchange's descriptor waits in `dropped` until the callback is gone (it is
  // destroyed after it), so a late stop never shuts down a number reused meanwhile.
  base::UniqueFd dropped;
  const int fd = fd_.Get();
  std::stop_callback onStop(ctx.stop_token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
  auto fail = [&](absl::Status s, const char* what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    dropped = std::move(fd_);
    // The shutdown surfaces as an ordinary read or write error, so the stop replaces it as the
    // cause.
    if (ctx.StopRequested()) s = absl::CancelledError("cancelled");
    return base::Wrap(s, what);
  };
  if (auto s = writeMessage(stream, *body); !s.ok()) return fail(s, "write request");
  auto answer = readMessage(stream);
  if (!answer.ok()) return fail(answer.status(), "read response");
  auto resp = DecodeResponse(*answer);
  // The answer's frame was read whole, so this Client stays connected; Pool::Call still discards
  // it.
  if (!resp.ok()) return base::Wrap(resp.status(), "decode response");
  return resp;
}

Pool::Pool(std::string socketPath, size_t maxSize)
    : socketPath_(std::move(socketPath)), maxSize_(maxSize) {}

Pool::~Pool() { Close(); }

std::shared_ptr<Pool> NewPool(std::string socketPath, size_t size) {
  return std::make_shared<Pool>(std::move(socketPath), size);
}

// An idle client is not probed: after a service restart, two stale ones can fail two calls before
// a fresh dial. Dialling happens outside mu_, so other callers don't wait for it.
absl::StatusOr<std::unique_ptr<Client>> Pool::Get() {
  {
    absl::MutexLock lock(&mu_);
    if (!clients_.empty()) {
      auto c = std::move(clients_.front());
      clients_.pop_front();
      return c;
    }
  }
  auto c = NewClient(socketPath_);
  if (auto s = c->Connect(); !s.ok()) return s;
  return c;
}

void Pool::Put(std::unique_ptr<Client> client) {
  {
    absl::MutexLock lock(&mu_);
    // With maxSize_ 2 and three clients coming back, the third is closed. Testing closed_ under
    // the lock keeps a late return out of a queue already emptied by Close.
    if (!closed_ && clients_.size() < maxSize_) {
      clients_.push_back(std::move(client));
      return;
    }
  }
  (void)client->Close();
}

absl::StatusOr<Response> Pool::Call(const base::Context& ctx, const Request& req) {
  auto client = Get();
  if (!client.ok()) return client.status();
  auto resp = (*client)->Call(ctx, req);
  // Nothing is retried, since the service may already have acted on the request.
  if (!resp.ok()) {
    (void)(*client)->Close();
    return resp.status();
  }
  Put(std::move(*client));
  return resp;
}

void Pool::Close() {
  std::deque<std::unique_ptr<Client>> idle;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    // Leaves the queue empty, so a second Close, such as the destructor's, finds nothing to do.
    idle.swap(clients_);
  }
  for (auto& c : idle) (void)c->Close();
}

size_t Pool::idleCount() {
  absl::MutexLock lock(&mu_);
  return clients_.size();
}

}  // namespace trevik::protocol
