#include "internal/protocol/async_server.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "internal/base/log.h"
#include "internal/base/spin.h"
#include "internal/base/status.h"
#include "internal/base/unique_fd.h"
#include "internal/protocol/balance.h"
#include "internal/protocol/codes.h"

namespace trevik::protocol {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Buffers grown past this by a large frame are released once empty.
constexpr size_t kKeepCapacity = 64 * 1024;
// Frames served in a row on one connection before the others of its loop get a turn.
constexpr int kBurst = 32;

// Received bytes are what a peer controls: above kKeepCapacity they live in pages of their
// own, unmapped when the buffer goes, instead of in glibc's arenas, which keep large freed
// blocks resident. Pages of a buffer reserved for an announced frame cost nothing until the
// bytes arrive.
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

char* scratchBuffer() {
  thread_local std::vector<char> scratch(kReadChunk);
  return scratch.data();
}

}  // namespace

struct AsyncServer::Core : std::enable_shared_from_this<AsyncServer::Core> {
  Core(std::string path, AsyncHandler h, LoopSet& l, AsyncServerOptions o)
      : socketPath(std::move(path)), handler(std::move(h)), loops(l), opts(std::move(o)) {
    if (!opts.Budget) opts.Budget = std::make_shared<BodyBudget>();
  }

  struct Conn;
  struct Listener;

  void accept();
  void adopt(int fd);
  // On loop 0, every BalanceEvery: spreads connections by the loops' load and sizes the
  // loops' spinning by the CPUs left idle.
  void balance();
  // On loop `from`: marks half of its active connections to move to loop `to` between two
  // of their exchanges.
  void markMoves(int from, int to);
  void connClosed();
  void maybeTrim();

  const std::string socketPath;
  const AsyncHandler handler;
  LoopSet& loops;
  AsyncServerOptions opts;
  base::UniqueFd listenFd;
  std::unique_ptr<Listener> listener;  // on loop 0
  std::stop_source lifetime;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> lastTrimNs{0};
  int nextLoop = 0;  // on loop 0

  absl::Mutex mu;
  int open ABSL_GUARDED_BY(mu) = 0;  // connections not yet closed
  // By loop, each touched on its loop only: the connections it holds (for Stop), and the
  // requests of its connections handed to the handler and not yet answered. Kept per loop so
  // that a request touches no line of memory that the other loops write.
  std::vector<std::unordered_set<std::shared_ptr<Conn>>> byLoop;
  struct alignas(64) PerLoop {
    int handling = 0;
    // The lifetime as the requests of this loop see it (stopped with `lifetime`): each request
    // holds and copies a token, and a token shared by every loop would have them all write
    // the same reference count.
    std::stop_source stop;
    // Requests taken since the start; written by the loop, read by the balancer.
    std::atomic<uint64_t> requests{0};
  };
  std::unique_ptr<PerLoop[]> perLoop;

  // The balancer's, on loop 0: the figures it saw last.
  struct Seen {
    int64_t busy = 0;
    int64_t spin = 0;
    uint64_t requests = 0;
  };
  std::vector<Seen> seen;
  int64_t seenAt = 0;
  // The CPUs' worth of time left unused lately (idle, or spent spinning by the loops), as
  // an average of the last periods; -1 until known.
  base::IdleCPUs idleCPUs;
  double spare = -1;
  Timer balanceTimer;
  // Balance rounds so far: a connection with a request in the current or the last round is
  // an active one.
  std::atomic<uint64_t> round{0};
  std::atomic<uint64_t> moves{0};
};

// One accepted connection; all of it is touched on its loop's thread only.
struct AsyncServer::Core::Conn : std::enable_shared_from_this<Conn> {
  enum State { kReading, kHandling, kWriting };

  Conn(std::shared_ptr<Core> k, EventLoop* l, int f, int idx)
      : core(std::move(k)), loop(l), fd(f), loopIndex(idx) {}
  int sock() const { return fd.Get(); }

  // Registered with the loop; forwards to the connection while it is open.
  struct Hook : Watcher {
    std::shared_ptr<Conn> conn;
    void OnEvents(uint32_t events) override {
      if (!conn) return;
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn->mayRead = true;
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn->hungUp = true;
      if (conn->parkedID != 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        conn->leftWhileParked(events);
        return;
      }
      conn->serve();
    }
  };

  void serve();
  // The peer of a connection parked for want of budget hung up.
  void leftWhileParked(uint32_t events);
  // Moves to loop moveTo if it is between two exchanges with nothing pending on this loop.
  void tryMove();
  // On the new loop, after tryMove.
  void arrive();
  void dispatch(absl::StatusOr<Request> req);
  void deliver(std::string body);
  void close(const char* why);
  void setHeld(size_t bytes);
  bool readSome(bool* again);
  void expired(bool writing);
  bool stopCloses() const { return state == kReading && handlingNone; }

  // Shared: an answer may come after the server has gone.
  const std::shared_ptr<Core> core;
  // Changed only between two exchanges (tryMove), when no Reply of it is outstanding.
  EventLoop* loop;
  base::UniqueFd fd;
  int loopIndex;
  int moveTo = -1;            // a loop to move to, once between exchanges
  uint64_t activeRound = 0;   // the balance round of its last request
  bool resumePosted = false;  // a serve() of a long burst is posted to this loop
  // Input may be waiting: a readable event came since a read last found the socket empty. A
  // read shorter than asked for empties it, and every later arrival brings an event of its
  // own (edge-triggered), so an answered request costs no read that finds nothing. Not once
  // the peer has hung up: its end of stream may have come with the last bytes, in the same
  // event, and only a read that returns nothing shows it.
  bool mayRead = true;
  bool hungUp = false;
  std::unique_ptr<Hook> hook;
  State state = kReading;
  bool handlingNone = true;  // no request of this connection is with the handler
  bool inServe = false;
  bool closed = false;
  InBuffer in;
  size_t inOff = 0;
  std::string out;
  size_t outOff = 0;
  size_t held = 0;  // bytes charged to the budget
  uint64_t parkedID = 0;
  // The one deadline a connection has at a time: its frame's while a frame is half-read, its
  // answer's while the answer is half-written (never both: a connection with an answer to
  // write reads nothing). One timer per connection rather than two keeps idle ones small.
  Timer deadline;
  bool writeDeadline = false;
  void armFrameDeadline() {
    if (deadline.armed()) return;
    writeDeadline = false;
    loop->Arm(&deadline, absl::Now() + core->opts.FrameTimeout);
  }
};

struct Reply::Target {
  std::shared_ptr<AsyncServer::Core::Conn> conn;
  std::atomic<bool> sent{false};
};

struct AsyncServer::Core::Listener : Watcher {
  Core* core;
  Timer retry;
  explicit Listener(Core* k) : core(k) {
    retry.SetCallback([this] { core->accept(); });
  }
  void OnEvents(uint32_t) override { core->accept(); }
};

void Reply::Send(Response resp) {
  if (!target_ || target_->sent.exchange(true)) return;
  auto encoded = Encode(resp);
  std::string body;
  bool fail = false;
  if (!encoded.ok()) {
    TLOG("[server] write error: {}", encoded.status().message());
    fail = true;
  } else if (encoded->size() > kMaxMessageSize) {
    // No reader of this protocol accepts a larger frame: answer something it can read.
    body = *Encode(TooLargeFailure(resp.ID, encoded->size()));
    // The large encoding goes now, on this thread.
    std::string().swap(*encoded);
  } else {
    body = std::move(*encoded);
  }
  // The connection stays referenced by the target (copies of this reply may outlive it).
  std::shared_ptr<AsyncServer::Core::Conn> c = target_->conn;
  target_.reset();
  auto finish = [c, fail](std::string b) {
    if (fail) {
      --c->core->perLoop[c->loopIndex].handling;
      c->close(nullptr);
      return;
    }
    c->deliver(std::move(b));
  };
  if (c->loop->InLoop()) {
    finish(std::move(body));
  } else {
    c->loop->Post([finish, b = std::move(body)]() mutable { finish(std::move(b)); });
  }
}

AsyncServer::AsyncServer(std::string socketPath, AsyncHandler handler, LoopSet& loops,
                         AsyncServerOptions options)
    : socketPath_(socketPath),
      core_(std::make_shared<Core>(std::move(socketPath), std::move(handler), loops,
                                   std::move(options))) {
  core_->byLoop.resize(static_cast<size_t>(loops.size()));
  core_->perLoop = std::make_unique<Core::PerLoop[]>(static_cast<size_t>(loops.size()));
  core_->seen.resize(static_cast<size_t>(loops.size()));
  core_->balanceTimer.SetCallback([k = core_.get()] { k->balance(); });
}

AsyncServer::~AsyncServer() { Stop(); }

std::stop_token AsyncServer::lifetime() const { return core_->lifetime.get_token(); }

uint64_t AsyncServer::moves() const { return core_->moves.load(std::memory_order_relaxed); }

absl::Status AsyncServer::Start() {
  Core& k = *core_;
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
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::ErrnoStatus(errno, "listen");
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::ErrnoStatus(errno, "listen");
  }
  if (::chmod(socketPath_.c_str(), 0660) != 0) return base::ErrnoStatus(errno, "chmod socket");
  k.listenFd = std::move(fd);
  TLOG("[server] listening on {}", socketPath_);
  EventLoop& first = k.loops.at(0);
  first.Post([core = core_] {
    core->listener = std::make_unique<Core::Listener>(core.get());
    if (!core->loops.at(0).Watch(core->listenFd.Get(), EPOLLIN, core->listener.get())) {
      TLOG("[server] poll error: {}", std::strerror(errno));
    }
    core->accept();
    // Even a single loop is looked at: its spinning is sized there.
    core->balance();
  });
  return absl::OkStatus();
}

void AsyncServer::Core::accept() {
  if (stopping.load()) return;
  // New connections go to the loops turn by turn, each loop's share in one post.
  std::vector<std::vector<int>> batches(static_cast<size_t>(loops.size()));
  for (;;) {
    int fd = ::accept4(listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors: the backlog waits; try again shortly (no new edge may come).
      TLOG("[server] accept error: {}", std::strerror(errno));
      loops.at(0).Arm(&listener->retry, absl::Now() + absl::Milliseconds(100));
      break;
    }
    {
      absl::MutexLock lock(&mu);
      ++open;
    }
    // Turn by turn, from where the last round left off.
    const int target = nextLoop++ % loops.size();
    batches[static_cast<size_t>(target)].push_back(fd);
  }
  for (int i = 0; i < loops.size(); ++i) {
    auto& fds = batches[static_cast<size_t>(i)];
    if (fds.empty()) continue;
    EventLoop& l = loops.at(i);
    if (l.InLoop()) {
      for (int fd : fds) adopt(fd);
    } else {
      l.Post([self = shared_from_this(), fds = std::move(fds)] {
        for (int fd : fds) self->adopt(fd);
      });
    }
  }
}

void AsyncServer::Core::adopt(int fd) {
  EventLoop* l = EventLoop::Current();
  int idx = 0;
  for (int i = 0; i < loops.size(); ++i) {
    if (&loops.at(i) == l) idx = i;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), l, fd, idx);
  c->hook = std::make_unique<Conn::Hook>();
  c->hook->conn = c;
  c->deadline.SetCallback([w = std::weak_ptr<Conn>(c)] {
    if (auto c = w.lock()) c->expired(c->writeDeadline);
  });
  byLoop[static_cast<size_t>(idx)].insert(c);
  if (stopping.load()) {
    c->close(nullptr);
    return;
  }
  if (!l->Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, c->hook.get())) {
    TLOG("[server] poll error: {}", std::strerror(errno));
    c->close(nullptr);
    return;
  }
  c->serve();
}

void AsyncServer::Core::connClosed() {
  absl::MutexLock lock(&mu);
  --open;
}

void AsyncServer::Core::maybeTrim() {
  // A large answer (and what the handler built it from) was freed into glibc's arenas, which
  // keep such blocks resident: hand the free pages back, at most a few times a second.
  const int64_t now = absl::GetCurrentTimeNanos();
  int64_t last = lastTrimNs.load(std::memory_order_relaxed);
  if (now - last < 100'000'000) return;
  if (!lastTrimNs.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

void AsyncServer::Core::Conn::setHeld(size_t bytes) {
  if (bytes == held) return;
  const size_t from = held;
  held = bytes;
  core->opts.Budget->Change(from, bytes);
}

void AsyncServer::Core::Conn::expired(bool writing) {
  if (closed) return;
  if (writing) {
    TLOG("[server] write error: response not read within {}",
         absl::FormatDuration(core->opts.WriteTimeout));
  } else {
    TLOG("[server] read error: frame not completed within {}",
         absl::FormatDuration(core->opts.FrameTimeout));
  }
  close(nullptr);
}

void AsyncServer::Core::Conn::close(const char* why) {
  if (closed) return;
  closed = true;
  if (why != nullptr) TLOG("[server] {}", why);
  loop->Cancel(&deadline);
  if (parkedID != 0) {
    core->opts.Budget->Forget(parkedID);
    parkedID = 0;
  }
  setHeld(0);
  if (hook != nullptr) {
    loop->Unwatch(sock());
    hook->conn.reset();
    loop->DeleteLater(std::move(hook));
  }
  fd.Reset();
  if (out.capacity() > kKeepCapacity || in.capacity() > kKeepCapacity) core->maybeTrim();
  InBuffer().swap(in);
  std::string().swap(out);
  // The last reference may be this set's: keep the object alive to the end of the call.
  auto self = shared_from_this();
  core->byLoop[static_cast<size_t>(loopIndex)].erase(self);
  core->connClosed();
}

bool AsyncServer::Core::Conn::readSome(bool* again) {
  *again = false;
  if (!mayRead) return true;
  const size_t buffered = in.size() - inOff;
  size_t want = kReadChunk;
  BodyBudget& budget = *core->opts.Budget;
  if (budget.Spent()) {
    if (buffered > 0) {
      // Inside an incomplete frame: wait for room instead of taking more memory.
      parkedID = budget.Park([w = weak_from_this(), l = loop] {
        l->Post([w] {
          if (auto c = w.lock(); c && !c->closed) {
            c->parkedID = 0;
            c->serve();
          }
        });
      });
      return false;
    }
    want = BodyBudget::kSmallRead;
  }
  char* buf = scratchBuffer();
  ssize_t r = ::recv(sock(), buf, want, MSG_DONTWAIT);
  if (r > 0) {
    if (inOff > 0) {  // keep the buffer from creeping forward behind consumed frames
      in.erase(0, inOff);
      inOff = 0;
    }
    if (in.empty() && static_cast<size_t>(r) >= kFrameHeaderSize) {
      // Room for the announced frame at once: its pages are only touched as bytes arrive.
      auto n = FrameLength(reinterpret_cast<const unsigned char*>(buf));
      if (n.ok() && *n + kFrameHeaderSize > static_cast<size_t>(r) &&
          *n + kFrameHeaderSize > kKeepCapacity) {
        in.reserve(*n + kFrameHeaderSize);
      }
    }
    in.append(buf, static_cast<size_t>(r));
    if (static_cast<size_t>(r) < want && !hungUp) mayRead = false;
    *again = true;
    return true;
  }
  if (r < 0 && errno == EINTR) {
    *again = true;
    return true;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    mayRead = false;
    return true;
  }
  // End of stream or a failed read: say why, unless the peer simply left between frames.
  const int err = r == 0 ? 0 : errno;
  if (err != 0) {
    TLOG("[server] read error: {}", std::strerror(err));
  } else if (buffered > 0) {
    TLOG("[server] read error: unexpected EOF");
  }
  close(nullptr);
  return false;
}

void AsyncServer::Core::Conn::serve() {
  if (closed || inServe || parkedID != 0) return;
  // A close on the way must not free the connection under this call.
  auto self = shared_from_this();
  inServe = true;
  int served = 0;
  for (;;) {
    if (closed) break;
    if (state == kHandling) break;
    if (state == kWriting) {
      bool blocked = false;
      while (outOff < out.size()) {
        ssize_t r =
            ::send(sock(), out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
          outOff += static_cast<size_t>(r);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
          break;
        }
        TLOG("[server] write error: {}", std::strerror(errno));
        close(nullptr);
        break;
      }
      if (closed) break;
      if (blocked) {
        if (!deadline.armed() || !writeDeadline) {
          writeDeadline = true;
          loop->Arm(&deadline, absl::Now() + core->opts.WriteTimeout);
        }
        break;
      }
      loop->Cancel(&deadline);
      if (out.capacity() > kKeepCapacity) {
        std::string().swap(out);
        core->maybeTrim();
      } else {
        out.clear();
      }
      outOff = 0;
      state = kReading;
      // A request that was being handled when the server stopped is answered; then the
      // connection ends.
      if (core->stopping.load()) {
        close(nullptr);
        break;
      }
      continue;
    }
    // Reading: every complete frame already received, one exchange after the other.
    const size_t avail = in.size() - inOff;
    if (avail >= kFrameHeaderSize) {
      auto n = FrameLength(reinterpret_cast<const unsigned char*>(in.data() + inOff));
      if (!n.ok()) {
        TLOG("[server] read error: {}", n.status().message());
        close(nullptr);
        break;
      }
      if (avail >= kFrameHeaderSize + *n) {
        loop->Cancel(&deadline);
        if (served++ >= kBurst) {
          // Others of this loop get their turn; this one goes on right after them.
          resumePosted = true;
          loop->Post([w = weak_from_this()] {
            if (auto c = w.lock()) {
              c->resumePosted = false;
              c->serve();
            }
          });
          break;
        }
        // Decoded where it lies: the buffer is only consumed once the request is out of it.
        auto req = DecodeRequest(std::string_view(in.data() + inOff + kFrameHeaderSize, *n));
        inOff += kFrameHeaderSize + *n;
        if (inOff == in.size()) {
          if (in.capacity() > kKeepCapacity) {
            InBuffer().swap(in);
          } else {
            in.clear();
          }
          inOff = 0;
        }
        setHeld(in.size() - inOff);
        dispatch(std::move(req));
        continue;
      }
    }
    bool again = false;
    if (!readSome(&again)) {
      if (!closed) setHeld(in.size() - inOff);
      // Parked for want of budget: the frame's deadline runs on meanwhile.
      if (!closed) armFrameDeadline();
      break;
    }
    // Bytes are charged to the budget once the connection waits with them, or once they are
    // more than a read's worth: a small request that arrived whole is handled without
    // touching the budget that every loop shares.
    if (again) {
      if (in.size() - inOff > kReadChunk || held > 0) setHeld(in.size() - inOff);
      continue;
    }
    setHeld(in.size() - inOff);
    // Nothing more for now.
    if (in.size() > inOff) armFrameDeadline();
    if (core->stopping.load() && in.size() == inOff) close(nullptr);
    break;
  }
  inServe = false;
  if (moveTo >= 0) tryMove();
}

void AsyncServer::Core::Conn::leftWhileParked(uint32_t events) {
  // Not read while the budget is spent, and its peer is gone: unless what the peer sent before
  // it left completes the frame, nothing will, and the bytes held would wait for the frame's
  // deadline for nothing.
  const size_t buffered = in.size() - inOff;
  int pending = 0;
  if (!(events & (EPOLLHUP | EPOLLERR)) && buffered >= kFrameHeaderSize &&
      ::ioctl(sock(), FIONREAD, &pending) == 0) {
    auto n = FrameLength(reinterpret_cast<const unsigned char*>(in.data() + inOff));
    if (n.ok() && buffered + static_cast<size_t>(pending) >= kFrameHeaderSize + *n) return;
  }
  TLOG("[server] read error: unexpected EOF");
  close(nullptr);
}

void AsyncServer::Core::Conn::tryMove() {
  if (closed || inServe || state != kReading || !handlingNone || in.size() != inOff ||
      !out.empty() || parkedID != 0 || resumePosted || deadline.armed()) {
    return;  // at the end of this exchange, then
  }
  const int to = moveTo;
  moveTo = -1;
  if (to == loopIndex || core->stopping.load()) return;
  auto self = shared_from_this();
  // Events of this round may still name the old hook: it goes after the round, unattached.
  loop->Unwatch(sock());
  hook->conn.reset();
  loop->DeleteLater(std::move(hook));
  core->byLoop[static_cast<size_t>(loopIndex)].erase(self);
  loop = &core->loops.at(to);
  loopIndex = to;
  core->moves.fetch_add(1, std::memory_order_relaxed);
  loop->Post([self] { self->arrive(); });
}

void AsyncServer::Core::Conn::arrive() {
  auto self = shared_from_this();
  mayRead = true;
  core->byLoop[static_cast<size_t>(loopIndex)].insert(self);
  if (core->stopping.load()) {
    close(nullptr);
    return;
  }
  hook = std::make_unique<Hook>();
  hook->conn = self;
  // A request that came meanwhile waits in the socket; registering reports it.
  if (!loop->Watch(sock(), EPOLLIN | EPOLLOUT | EPOLLRDHUP, hook.get())) {
    TLOG("[server] poll error: {}", std::strerror(errno));
    close(nullptr);
    return;
  }
  serve();
}

void AsyncServer::Core::markMoves(int from, int to) {
  const uint64_t now = round.load(std::memory_order_relaxed);
  std::vector<std::shared_ptr<Conn>> active;
  for (const auto& c : byLoop[static_cast<size_t>(from)]) {
    if (c->activeRound + 1 >= now) active.push_back(c);
  }
  // A loop with one active connection has nothing to share.
  const size_t n = active.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    active[i]->moveTo = to;
    active[i]->tryMove();
  }
}

void AsyncServer::Core::balance() {
  if (stopping.load()) return;
  const int n = loops.size();
  const int64_t now = absl::GetCurrentTimeNanos();
  const double period = static_cast<double>(std::max<int64_t>(1, now - seenAt));
  std::vector<LoopLoad> loads(static_cast<size_t>(n));
  int64_t spun = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t busy = loops.at(i).busyNanos();
    const int64_t spin = loops.at(i).spinNanos();
    const uint64_t requests = perLoop[i].requests.load(std::memory_order_relaxed);
    Seen& was = seen[static_cast<size_t>(i)];
    loads[static_cast<size_t>(i)] = {
        std::clamp(static_cast<double>(busy - was.busy) / period, 0.0, 1.0),
        requests != was.requests};
    spun += spin - was.spin;
    was = {busy, spin, requests};
  }
  // Every loop at work polls for its next event before it sleeps, as far as the CPUs left
  // unused allow: its exchanges then never wait for a sleeping loop to wake.
  if (std::optional<double> idle = idleCPUs.Read()) {
    const double sample = *idle + static_cast<double>(spun) / period;
    spare = spare < 0 ? sample : 0.5 * spare + 0.5 * sample;
    base::SetSpinSlots(SpinBudget(spare, n));
  }
  for (int i = 0; i < n; ++i) {
    loops.at(i).AllowSpin(opts.Spin && loads[static_cast<size_t>(i)].Active);
  }
  const bool first = seenAt == 0;
  seenAt = now;
  round.fetch_add(1, std::memory_order_relaxed);
  if (!first) {
    for (const LoopMove& m : opts.PlanMoves ? opts.PlanMoves(loads) : PlanLoopMoves(loads)) {
      if (m.From < 0 || m.From >= n || m.To < 0 || m.To >= n || m.From == m.To) continue;
      loops.at(m.From).Post([self = shared_from_this(), m] { self->markMoves(m.From, m.To); });
    }
  }
  loops.at(0).Arm(&balanceTimer, absl::Now() + opts.BalanceEvery);
}

void AsyncServer::Core::Conn::dispatch(absl::StatusOr<Request> req) {
  if (!req.ok()) {
    state = kWriting;
    auto encoded = Encode(Failure("", codes::kDecodeError, std::string(req.status().message())));
    unsigned char header[kFrameHeaderSize];
    PutFrameHeader(header, static_cast<uint32_t>(encoded->size()));
    out.assign(reinterpret_cast<char*>(header), kFrameHeaderSize);
    out.append(*encoded);
    outOff = 0;
    return;
  }
  state = kHandling;
  handlingNone = false;
  ++core->perLoop[loopIndex].handling;
  activeRound = core->round.load(std::memory_order_relaxed);
  auto& requests = core->perLoop[loopIndex].requests;
  requests.store(requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  auto target = std::make_shared<Reply::Target>();
  target->conn = shared_from_this();
  const int64_t ms = req->TimeoutMs == 0 ? kDefaultTimeoutMs : req->TimeoutMs;
  base::Context ctx =
      base::Context::WithTimeout(absl::Milliseconds(ms), core->perLoop[loopIndex].stop.get_token());
  core->handler(ctx, std::move(*req), Reply(std::move(target)));
}

void AsyncServer::Core::Conn::deliver(std::string body) {
  auto self = shared_from_this();
  --core->perLoop[loopIndex].handling;
  handlingNone = true;
  if (closed) return;
  unsigned char header[kFrameHeaderSize];
  PutFrameHeader(header, static_cast<uint32_t>(body.size()));
  // Header and body in one call, without copying them together; what the peer does not take
  // now is kept (at most one frame) for when it reads.
  iovec iov[2] = {{header, kFrameHeaderSize}, {body.data(), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t r;
  do {
    r = ::sendmsg(sock(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    TLOG("[server] write error: {}", std::strerror(errno));
    close(nullptr);
    return;
  }
  const size_t done = r < 0 ? 0 : static_cast<size_t>(r);
  const size_t total = kFrameHeaderSize + body.size();
  if (done == total) {
    if (body.capacity() > kKeepCapacity) {
      std::string().swap(body);
      core->maybeTrim();
    }
    state = kReading;
    if (core->stopping.load()) {
      close(nullptr);
      return;
    }
  } else if (done >= kFrameHeaderSize) {
    out = std::move(body);
    outOff = done - kFrameHeaderSize;
    state = kWriting;
  } else {
    out.assign(reinterpret_cast<char*>(header) + done, kFrameHeaderSize - done);
    out.append(body);
    outOff = 0;
    state = kWriting;
  }
  serve();
}

bool AsyncServer::Stop() {
  Core& k = *core_;
  if (!k.listenFd || k.stopping.exchange(true)) return true;
  const absl::Time deadline = absl::Now() + k.opts.StopGrace;
  k.lifetime.request_stop();
  for (int i = 0; i < k.loops.size(); ++i) k.perLoop[i].stop.request_stop();
  // Off the listener, then every connection that has nothing owed to it goes.
  {
    absl::Notification done;
    k.loops.at(0).Post([&k, &done] {
      k.loops.at(0).Cancel(&k.balanceTimer);
      if (k.listener != nullptr) {
        k.loops.at(0).Unwatch(k.listenFd.Get());
        k.loops.at(0).Cancel(&k.listener->retry);
        k.loops.at(0).DeleteLater(std::move(k.listener));
      }
      k.listenFd.Reset();
      done.Notify();
    });
    done.WaitForNotificationWithTimeout(absl::Seconds(5));
  }
  // Counts the requests still unanswered when `all` closes the rest.
  std::atomic<int> left{0};
  auto sweep = [&k, &left](bool all) {
    std::vector<std::unique_ptr<absl::Notification>> dones;
    for (int i = 0; i < k.loops.size(); ++i) {
      dones.push_back(std::make_unique<absl::Notification>());
      k.loops.at(i).Post([&k, &left, i, all, d = dones.back().get()] {
        if (all) left += k.perLoop[i].handling;
        std::vector<std::shared_ptr<Core::Conn>> conns(k.byLoop[static_cast<size_t>(i)].begin(),
                                                       k.byLoop[static_cast<size_t>(i)].end());
        for (auto& c : conns) {
          if (all || c->stopCloses()) c->close(nullptr);
        }
        d->Notify();
      });
    }
    for (auto& d : dones) d->WaitForNotificationWithTimeout(absl::Seconds(5));
  };
  sweep(false);
  {
    absl::MutexLock lock(&k.mu);
    auto allClosed = [&k]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(k.mu) { return k.open == 0; };
    k.mu.AwaitWithDeadline(absl::Condition(&allClosed), deadline);
  }
  sweep(true);
  if (left > 0) TLOG("[server] stopped with {} requests still running", left.load());
  ::unlink(socketPath_.c_str());
  TLOG("[server] stopped");
  return left == 0;
}

}  // namespace trevik::protocol
