#include "internal/protocol/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "absl/base/config.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "internal/base/log.h"
#include "internal/base/spin.h"
#include "internal/base/status.h"
#include "internal/base/task_group.h"
#include "internal/protocol/codes.h"

namespace trevik::protocol {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Requests served in a row on one connection before it goes to the back of the ready list
// while no worker is free, so a chatty peer cannot keep a worker from the others. While one is
// free it takes any connection that becomes ready, so under load giving the connection back
// would only cost a hand-off (two system calls and a wake-up). Under a light load (spins on)
// it is given back all the same: the hand-off lets the scheduler place the worker anew, next
// to its peer, and one connection was measured 10% faster with it than with a worker that
// spins on a CPU of its own while the peer's wake-ups cross to another.
constexpr int kBurst = 64;
// Buffers grown past this by a large frame are released once empty.
constexpr size_t kKeepCapacity = 64 * 1024;
// Connections accepted per wake-up before the listening socket goes back to the ready list.
constexpr int kAcceptBatch = 64;

enum Deadline : int { kNoDeadline = 0, kReading = 1, kWriting = 2 };

// Received bytes are what a peer controls: above kKeepCapacity they live in pages of their
// own, unmapped when the buffer goes, instead of in glibc's arenas, which keep large freed
// blocks (the mmap threshold rises with each one) and never give back the top of a thread's
// arena. Peers that sent megabytes of frames and left otherwise stay in RSS.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kKeepCapacity) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kKeepCapacity) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};
using InBuffer = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

int64_t nowNs() { return absl::ToUnixNanos(absl::Now()); }

// Re-arms a connection's one-shot registration, which hands it to the worker that takes the
// event. ThreadSanitizer's epoll_ctl records the call as a use of the descriptor that orders
// nothing (only EPOLL_CTL_ADD counts as a release), so the next owner's close would look
// concurrent with it. The kernel delivers the event only once the call took effect, and the
// buffers are ordered by Conn::busy: sanitized builds make the call past the interceptor.
int rearm(int epfd, int fd, epoll_event* e) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, EPOLL_CTL_MOD, fd, e));
#else
  return ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, e);
#endif
}

// One accepted connection. Its buffers belong to whichever worker holds it: a worker takes it
// from an epoll event (registrations are one-shot, so only one worker can) and gives it back
// by re-arming. The atomics are shared with the sweep that enforces the time limits.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  const int fd;
  InBuffer in;  // received bytes; frames start at inOff
  size_t inOff = 0;
  // The tail of `in` that was peeked but is still queued on the socket (see readIn).
  size_t unconsumed = 0;
  std::string out;  // the part of a response the peer has not taken yet, from outOff
  size_t outOff = 0;
  std::atomic<int64_t> deadline{0};  // Unix ns; 0 when no frame or response is under way
  std::atomic<int> deadlineKind{kNoDeadline};
  std::atomic<int> expired{kNoDeadline};  // set by the sweep, which then shuts the socket down
  std::atomic<bool> busy{false};          // held by a worker (or claimed by Stop)
  size_t held = 0;  // bytes charged to the body budget, by the worker holding it
};

enum class Sent { kAll, kBlocked, kFailed };

// Worker groups left running after a Stop that timed out: kept reachable (never destroyed), so
// their threads finish on their own and nothing reads as leaked. At exit the groups whose
// workers have finished by then are joined, without waiting for the others.
ABSL_CONST_INIT absl::Mutex abandonedMu(absl::kConstInit);
std::vector<std::unique_ptr<base::TaskGroup>>* abandoned ABSL_GUARDED_BY(abandonedMu) = nullptr;

struct JoinFinishedAtExit {
  ~JoinFinishedAtExit() {
    absl::MutexLock lock(&abandonedMu);
    for (auto& group : *abandoned) group->Stop(absl::ZeroDuration());
  }
};

void abandon(std::unique_ptr<base::TaskGroup> group) {
  {
    absl::MutexLock lock(&abandonedMu);
    if (abandoned == nullptr) abandoned = new std::vector<std::unique_ptr<base::TaskGroup>>();
    abandoned->push_back(std::move(group));
  }
  static JoinFinishedAtExit joinAtExit;
}

}  // namespace

struct Server::Core {
  Core(std::string path, Handler h, ServerOptions o)
      : socketPath(std::move(path)), handler(std::move(h)), opts(o) {
    if (opts.workers < 1) opts.workers = 1;
    if (!opts.budget) opts.budget = std::make_shared<BodyBudget>();
  }
  ~Core() {
    for (int fd : {listenFd, wakeFd, timerFd, epfd}) {
      if (fd >= 0) ::close(fd);
    }
    absl::MutexLock lock(&mu);
    for (Conn* c : conns) {
      ::close(c->fd);
      delete c;
    }
  }

  void run();
  void acceptAll();
  void sweep();
  void serve(Conn* c, char* buf);
  ssize_t readIn(Conn* c, char* buf, bool wait);
  bool consume(Conn* c, char* buf);
  bool spinForInput(int fd);
  std::optional<std::string> respond(std::string_view body);
  Sent sendResponse(Conn* c, std::string body);
  Sent flush(Conn* c);
  void setDeadline(Conn* c, Deadline kind, absl::Duration limit);
  void arm(Conn* c, uint32_t events);
  void armListener();
  void closeConn(Conn* c);
  void logExpired(int kind);
  void noteRelease(size_t bytes);
  void charge(Conn* c);
  void park(Conn* c);

  const std::string socketPath;
  const Handler handler;
  ServerOptions opts;
  int epfd = -1, listenFd = -1, wakeFd = -1, timerFd = -1;
  // Addresses that tag the non-connection entries of the epoll set.
  char listenTag = 0, wakeTag = 0, timerTag = 0;
  std::stop_source lifetime;
  std::atomic<bool> stopping{false};
  std::atomic<int> idleWorkers{0};  // waiting in epoll_wait
  std::atomic<int64_t> stopDeadline{0};
  // Set when a large buffer was freed; the next sweep hands free memory back to the system.
  std::atomic<bool> trimWanted{false};

  absl::Mutex mu;
  std::unordered_set<Conn*> conns ABSL_GUARDED_BY(mu);
  bool acceptPaused ABSL_GUARDED_BY(mu) = false;
  // Connections inside an incomplete frame that wait for the body budget, neither armed nor
  // held by a worker; the sweep arms them again once there is room (or their time is up).
  std::vector<Conn*> parked ABSL_GUARDED_BY(mu);
};

Server::Server(std::string socketPath, Handler handler, ServerOptions options)
    : socketPath_(socketPath),
      core_(std::make_shared<Core>(std::move(socketPath), std::move(handler), options)) {}

Server::~Server() { Stop(); }

std::unique_ptr<Server> NewServer(std::string socketPath, Handler handler, ServerOptions options) {
  return std::make_unique<Server>(std::move(socketPath), std::move(handler), options);
}

absl::Status Server::Start() {
  Core& k = *core_;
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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "listen");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, "listen");
  }
  k.listenFd = fd;
  if (::chmod(socketPath_.c_str(), 0660) != 0) return base::ErrnoStatus(errno, "chmod socket");

  k.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  k.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  k.timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (k.epfd < 0 || k.wakeFd < 0 || k.timerFd < 0) return base::ErrnoStatus(errno, "listen");
  // The sweep runs a few times per limit, so a limit is enforced at most a quarter late.
  const absl::Duration period = std::clamp(std::min(k.opts.frameTimeout, k.opts.writeTimeout) / 4,
                                           absl::Milliseconds(10), absl::Seconds(1));
  const timespec ts = absl::ToTimespec(period);
  const itimerspec its{ts, ts};
  ::timerfd_settime(k.timerFd, 0, &its, nullptr);
  // The wake-up stays readable, so every worker sees it; the others are one-shot.
  epoll_event wake{EPOLLIN, {.ptr = &k.wakeTag}};
  epoll_event timer{EPOLLIN | EPOLLONESHOT, {.ptr = &k.timerTag}};
  epoll_event listen{EPOLLIN | EPOLLONESHOT, {.ptr = &k.listenTag}};
  if (::epoll_ctl(k.epfd, EPOLL_CTL_ADD, k.wakeFd, &wake) != 0 ||
      ::epoll_ctl(k.epfd, EPOLL_CTL_ADD, k.timerFd, &timer) != 0 ||
      ::epoll_ctl(k.epfd, EPOLL_CTL_ADD, k.listenFd, &listen) != 0) {
    return base::ErrnoStatus(errno, "listen");
  }

  TLOG("[server] listening on {}", socketPath_);
  workers_ = std::make_unique<base::TaskGroup>("server", k.opts.workers, k.opts.workers);
  for (int i = 0; i < k.opts.workers; ++i) {
    workers_->TrySubmit([core = core_](std::stop_token) { core->run(); });
  }
  return absl::OkStatus();
}

void Server::Core::run() {
  std::vector<char> buf(kReadChunk);
  while (!stopping.load(std::memory_order_acquire)) {
    epoll_event ev;
    idleWorkers.fetch_add(1, std::memory_order_relaxed);
    int n = ::epoll_wait(epfd, &ev, 1, -1);
    idleWorkers.fetch_sub(1, std::memory_order_relaxed);
    if (n <= 0) {
      if (n < 0 && errno != EINTR) TLOG("[server] poll error: {}", std::strerror(errno));
      continue;
    }
    if (ev.data.ptr == &wakeTag) break;
    if (ev.data.ptr == &listenTag) {
      acceptAll();
      continue;
    }
    if (ev.data.ptr == &timerTag) {
      sweep();
      continue;
    }
    auto* c = static_cast<Conn*>(ev.data.ptr);
    // Takes the connection over from the worker that re-armed it: the acquire pairs with the
    // release in arm(), so that worker's writes to the buffers are visible here. (The kernel
    // orders epoll_ctl before the event it delivers, but that is no ordering the language or
    // ThreadSanitizer knows of.)
    c->busy.exchange(true, std::memory_order_acquire);
    base::AddActive(1);
    try {
      serve(c, buf.data());
    } catch (const std::exception& e) {
      TLOG("[server] connection failed: {}", e.what());
      closeConn(c);
    }
    base::AddActive(-1);
  }
}

void Server::Core::armListener() {
  epoll_event e{EPOLLIN | EPOLLONESHOT, {.ptr = &listenTag}};
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, listenFd, &e);
}

void Server::Core::acceptAll() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    // Blocking descriptors whose receive time-out is the linger: every read and write but
    // the linger wait passes MSG_DONTWAIT. (A wait with a time-out of its own, poll or epoll,
    // arms a high-resolution timer per call, which costs a virtual machine an exit or two;
    // the socket's time-out runs on the cheap timer wheel.)
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping) return;
      const int err = errno;
      TLOG("[server] accept error: {}", std::strerror(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the next sweep resumes accepting, instead of spinning
        // on the same error while connections finish.
        absl::MutexLock lock(&mu);
        acceptPaused = true;
        return;
      }
      break;
    }
    if (opts.linger > absl::ZeroDuration()) {
      const timeval tv = absl::ToTimeval(opts.linger);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto* c = new Conn(fd);
    {
      absl::MutexLock lock(&mu);
      if (stopping) {
        ::close(fd);
        delete c;
        return;
      }
      conns.insert(c);
    }
    epoll_event e{EPOLLIN | EPOLLONESHOT, {.ptr = c}};
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e) != 0) {
      TLOG("[server] accept error: {}", std::strerror(errno));
      closeConn(c);
    }
  }
  if (!stopping) armListener();
}

void Server::Core::sweep() {
  uint64_t ticks;
  (void)!::read(timerFd, &ticks, sizeof ticks);
  const int64_t now = nowNs();
  bool resume;
  {
    absl::MutexLock lock(&mu);
    for (Conn* c : conns) {
      const int64_t d = c->deadline.load(std::memory_order_acquire);
      if (d == 0 || d > now || c->expired.load() != kNoDeadline) continue;
      c->expired.store(c->deadlineKind.load());
      // Wakes whoever waits on it: the worker reading it, or epoll, whose event hands the
      // connection to a worker that closes it.
      ::shutdown(c->fd, SHUT_RDWR);
    }
    resume = acceptPaused;
    acceptPaused = false;
    if (!stopping && !parked.empty()) {
      const bool room = !opts.budget->Spent();
      for (auto it = parked.begin(); it != parked.end();) {
        Conn* c = *it;
        if (!room && c->expired.load() == kNoDeadline) {
          ++it;
          continue;
        }
        it = parked.erase(it);
        c->busy.store(true, std::memory_order_relaxed);
        arm(c, EPOLLIN);
      }
    }
  }
  if (stopping) return;
  if (resume) armListener();
  // A large answer (and what the handler built it from) was freed into glibc's arenas, which
  // keep such blocks resident; trimming at most once per sweep, and only after one went, hands
  // the free pages back without a system call per request.
  if (trimWanted.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
  epoll_event e{EPOLLIN | EPOLLONESHOT, {.ptr = &timerTag}};
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, timerFd, &e);
}

void Server::Core::setDeadline(Conn* c, Deadline kind, absl::Duration limit) {
  c->deadlineKind.store(kind);
  c->deadline.store(nowNs() + absl::ToInt64Nanoseconds(limit), std::memory_order_release);
}

void Server::Core::arm(Conn* c, uint32_t events) {
  const int fd = c->fd;
  epoll_event e{events | EPOLLONESHOT, {.ptr = c}};
  // From here on another worker (or Stop) may own the connection: only locals are used.
  c->busy.store(false, std::memory_order_release);
  if (rearm(epfd, fd, &e) != 0 && errno != EBADF && errno != ENOENT) {
    TLOG("[server] poll error: {}", std::strerror(errno));
  }
}

void Server::Core::closeConn(Conn* c) {
  {
    absl::MutexLock lock(&mu);
    conns.erase(c);
  }
  opts.budget->Change(c->held, 0);
  // Peeked bytes still queued would turn the close into a reset for the peer.
  char sink[4096];
  while (c->unconsumed > 0) {
    ssize_t r = ::recv(c->fd, sink, std::min(c->unconsumed, sizeof sink), MSG_DONTWAIT);
    if (r <= 0) break;
    c->unconsumed -= static_cast<size_t>(r);
  }
  noteRelease(c->out.capacity());
  ::close(c->fd);
  delete c;
}

void Server::Core::charge(Conn* c) {
  const size_t now = c->in.size() - c->inOff;
  opts.budget->Change(c->held, now);
  c->held = now;
}

void Server::Core::park(Conn* c) {
  absl::MutexLock lock(&mu);
  parked.push_back(c);
  // From here on the sweep (or Stop) owns it.
  c->busy.store(false, std::memory_order_release);
}

void Server::Core::noteRelease(size_t bytes) {
  if (bytes > kKeepCapacity) trimWanted.store(true, std::memory_order_relaxed);
}

void Server::Core::logExpired(int kind) {
  if (kind == kWriting) {
    TLOG("[server] write error: response not read within {}",
         absl::FormatDuration(opts.writeTimeout));
  } else {
    TLOG("[server] read error: frame not completed within {}",
         absl::FormatDuration(opts.frameTimeout));
  }
}

std::optional<std::string> Server::Core::respond(std::string_view body) {
  auto req = DecodeRequest(body);
  Response resp;
  if (!req.ok()) {
    resp = Failure("", codes::kDecodeError, std::string(req.status().message()));
  } else {
    const int64_t ms = req->TimeoutMs == 0 ? kDefaultTimeoutMs : req->TimeoutMs;
    resp = handler(Context::WithTimeout(absl::Milliseconds(ms), lifetime.get_token()), *req);
  }
  auto encoded = Encode(resp);
  if (!encoded.ok()) {
    TLOG("[server] write error: {}", encoded.status().message());
    return std::nullopt;
  }
  // No reader of this protocol accepts a larger frame: answer something it can read.
  if (encoded->size() > kMaxMessageSize) return *Encode(TooLargeFailure(resp.ID, encoded->size()));
  return std::move(*encoded);
}

Sent Server::Core::sendResponse(Conn* c, std::string body) {
  unsigned char header[kFrameHeaderSize];
  PutFrameHeader(header, static_cast<uint32_t>(body.size()));
  // Header and body in one call, without copying them together.
  iovec iov[2] = {{header, kFrameHeaderSize}, {body.data(), body.size()}};
  const size_t total = kFrameHeaderSize + body.size();
  size_t done = 0;
  while (done < total) {
    msghdr msg{};
    if (done < kFrameHeaderSize) {
      iov[0] = {header + done, kFrameHeaderSize - done};
      iov[1] = {body.data(), body.size()};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
    } else {
      iov[1] = {body.data() + (done - kFrameHeaderSize), total - done};
      msg.msg_iov = &iov[1];
      msg.msg_iovlen = 1;
    }
    ssize_t r = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    TLOG("[server] write error: {}", std::strerror(errno));
    return Sent::kFailed;
  }
  if (done == total) {
    noteRelease(body.capacity());  // a large answer: what made it was large too
    return Sent::kAll;
  }
  // The peer is not reading (yet): keep the rest, at most one frame, and wait for room.
  if (done >= kFrameHeaderSize) {
    c->outOff = done - kFrameHeaderSize;
    c->out = std::move(body);
  } else {
    c->out.assign(reinterpret_cast<char*>(header) + done, kFrameHeaderSize - done);
    c->out.append(body);
    c->outOff = 0;
  }
  return Sent::kBlocked;
}

Sent Server::Core::flush(Conn* c) {
  while (c->outOff < c->out.size()) {
    ssize_t r = ::send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      c->outOff += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::kBlocked;
    if (int kind = c->expired.load(); kind != kNoDeadline) {
      logExpired(kind);
    } else {
      TLOG("[server] write error: {}", std::strerror(errno));
    }
    return Sent::kFailed;
  }
  noteRelease(c->out.capacity());
  std::string().swap(c->out);
  c->outOff = 0;
  c->deadline.store(0);
  return Sent::kAll;
}

void Server::Core::serve(Conn* c, char* buf) {
  if (int kind = c->expired.load(); kind != kNoDeadline) {
    logExpired(kind);
    closeConn(c);
    return;
  }
  if (c->outOff < c->out.size()) {
    Sent s = flush(c);
    if (s == Sent::kFailed) return closeConn(c);
    if (s == Sent::kBlocked) return arm(c, EPOLLOUT);
  }
  int served = 0;
  bool lingered = false;
  const bool lingerOn = opts.linger > absl::ZeroDuration();
  for (;;) {
    // Every complete frame already received, one exchange after the other.
    for (;;) {
      const size_t avail = c->in.size() - c->inOff;
      if (avail < kFrameHeaderSize) break;
      auto n = FrameLength(reinterpret_cast<const unsigned char*>(c->in.data() + c->inOff));
      if (!n.ok()) {
        TLOG("[server] read error: {}", n.status().message());
        return closeConn(c);
      }
      if (avail < kFrameHeaderSize + *n) break;
      c->deadline.store(0);
      auto answer = respond(std::string_view(c->in.data() + c->inOff + kFrameHeaderSize, *n));
      c->inOff += kFrameHeaderSize + *n;
      if (c->inOff == c->in.size()) {
        if (c->in.capacity() > kKeepCapacity) {
          InBuffer().swap(c->in);
        } else {
          c->in.clear();
        }
        c->inOff = 0;
      }
      charge(c);
      ++served;
      if (!answer) return closeConn(c);
      const Sent sent = sendResponse(c, std::move(*answer));
      // Only now is the request taken off the socket (see readIn).
      if (sent != Sent::kFailed && !consume(c, buf)) return closeConn(c);
      switch (sent) {
        case Sent::kFailed:
          return closeConn(c);
        case Sent::kBlocked:
          if (stopping) {
            // Answer what can be answered before the stop deadline, then close.
            while (nowNs() < stopDeadline.load() && flush(c) == Sent::kBlocked) {
              struct pollfd p = {c->fd, POLLOUT, 0};
              ::poll(&p, 1, 10);
            }
            return closeConn(c);
          }
          setDeadline(c, kWriting, opts.writeTimeout);
          return arm(c, EPOLLOUT);
        case Sent::kAll:
          break;
      }
      // A request that was being handled when the server stopped is answered; then the
      // connection ends.
      if (stopping) return closeConn(c);
    }
    const bool partial = c->in.size() > c->inOff;
    if (partial && c->deadline.load() == 0) setDeadline(c, kReading, opts.frameTimeout);
    if (served >= kBurst &&
        (idleWorkers.load(std::memory_order_relaxed) == 0 || base::SpinSlot::StillWanted())) {
      return arm(c, EPOLLIN);
    }

    // Right after an answer, or inside a frame, the peer is likely to send again at once:
    // wait for it here for up to the linger rather than hand the connection to epoll and
    // another worker. Otherwise only take what is there.
    // Inside a frame while the budget is spent: wait for room rather than take more memory.
    if (partial && opts.budget->Spent()) return park(c);
    const bool wait = !lingered && (served > 0 || partial) && lingerOn;
    if (wait) lingered = true;
    // Sleeping for the rest of the linger (the socket's receive time-out) is needed only when
    // a spin did not see the request come.
    ssize_t r = readIn(c, buf, wait && !spinForInput(c->fd));
    if (r > 0) {
      lingered = false;
      continue;
    }
    const int err = r == 0 ? 0 : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (stopping && !partial) return closeConn(c);
      if (wait) continue;  // quiet for the linger: one more look without waiting, then epoll
      return arm(c, EPOLLIN);
    }
    // End of stream or a failed read: say why, unless the peer simply left between frames.
    if (int kind = c->expired.load(); kind != kNoDeadline) {
      logExpired(kind);
    } else if (err != 0) {
      TLOG("[server] read error: {}", std::strerror(err));
    } else if (partial) {
      TLOG("[server] read error: unexpected EOF");
    }
    return closeConn(c);
  }
}

// True when `in` starts with a whole frame. A header no frame can follow is not one: its bytes
// are taken at once, so that the close that follows reads as an end of stream to the peer
// (a socket closed with unread bytes resets the connection instead).
static bool holdsFrame(std::string_view in) {
  const size_t avail = in.size();
  if (avail < kFrameHeaderSize) return false;
  auto n = FrameLength(reinterpret_cast<const unsigned char*>(in.data()));
  return n.ok() && avail >= kFrameHeaderSize + *n;
}

ssize_t Server::Core::readIn(Conn* c, char* buf, bool wait) {
  // A peer that sent its request is usually asleep waiting for the answer, and every buffer
  // the server frees on its socket wakes it (for nothing) before the answer does. So what has
  // arrived is only peeked at, and taken off the socket after the answer has been sent. Bytes
  // that do not complete a frame are taken at once: a large or byte-by-byte sender would
  // otherwise stall on its full buffer while the server waits for the rest.
  // With the body budget spent, a connection with nothing buffered reads only a small first
  // piece: enough for an ordinary request, little for a peer about to send megabytes.
  const size_t want =
      c->in.size() == c->inOff && opts.budget->Spent() ? BodyBudget::kSmallRead : kReadChunk;
  ssize_t r = ::recv(c->fd, buf, want, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
  if (r <= 0) return r;
  if (c->inOff > 0) {  // keep the buffer from creeping forward behind consumed frames
    c->in.erase(0, c->inOff);
    c->inOff = 0;
  }
  c->in.append(buf, static_cast<size_t>(r));
  c->unconsumed = static_cast<size_t>(r);
  charge(c);
  // While statements are queued the answer is far off anyway, and taking the bytes at once
  // was measured cheaper than taking them after the answer (about 13 us of the service's CPU
  // per request at 32 clients on 10 database connections).
  const bool keep = !base::WorkQueued() && holdsFrame(std::string_view(c->in).substr(c->inOff));
  if (!keep && !consume(c, buf)) {
    errno = ECONNRESET;
    return -1;
  }
  return r;
}

bool Server::Core::consume(Conn* c, char* buf) {
  while (c->unconsumed > 0) {
    // The bytes were peeked, so they are there: this does not wait.
    ssize_t r = ::recv(c->fd, buf, std::min(c->unconsumed, kReadChunk), MSG_DONTWAIT);
    if (r > 0) {
      c->unconsumed -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool Server::Core::spinForInput(int fd) {
  // The answer has just woken the peer, whose next request is often a few tens of
  // microseconds away: polling for it spares this thread the wake-up of a sleeper (and the
  // peer's buffer space freed by its reading the answer wakes a sleeping reader for nothing).
  base::SpinSlot slot;
  if (!slot) return false;
  const int64_t until = nowNs() + absl::ToInt64Nanoseconds(std::min(base::kSpinLimit, opts.linger));
  char probe;
  while (!stopping.load(std::memory_order_relaxed) && base::SpinSlot::StillWanted()) {
    ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      slot.Report(true);
      return true;
    }
    if (nowNs() >= until) {
      slot.Report(false);
      break;
    }
    base::SpinPause();
  }
  return false;
}

bool Server::Stop() {
  Core& k = *core_;
  if (!workers_ || k.stopping.exchange(true)) return true;
  k.stopDeadline.store(nowNs() + absl::ToInt64Nanoseconds(k.opts.stopGrace));
  k.lifetime.request_stop();
  const uint64_t one = 1;
  (void)!::write(k.wakeFd, &one, sizeof one);
  const bool finished = workers_->Stop(k.opts.stopGrace);
  // Connections no worker holds are closed now: idle ones, half-read frames, unread answers.
  int left = 0;
  {
    absl::MutexLock lock(&k.mu);
    k.parked.clear();
    for (auto it = k.conns.begin(); it != k.conns.end();) {
      Conn* c = *it;
      if (c->busy.exchange(true)) {
        ++left;
        ++it;
        continue;
      }
      ::close(c->fd);
      delete c;
      it = k.conns.erase(it);
    }
  }
  ::epoll_ctl(k.epfd, EPOLL_CTL_DEL, k.listenFd, nullptr);
  ::close(k.listenFd);
  k.listenFd = -1;
  if (!finished) {
    // A handler ignores its stop token. Its worker keeps the core alive and closes its own
    // connection when the handler returns; waiting for it any longer would hold up the exit.
    TLOG("[server] stopped with {} requests still running", left);
    abandon(std::move(workers_));
  }
  ::unlink(socketPath_.c_str());
  TLOG("[server] stopped");
  return finished;
}

}  // namespace trevik::protocol
