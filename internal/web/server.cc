#include "internal/web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"
#include "internal/base/unique_fd.h"

namespace trevik::web {
namespace {

std::chrono::microseconds Micros(absl::Duration d) {
  return std::chrono::microseconds(absl::ToInt64Microseconds(d));
}

// cpp-httplib's accept loop hands each accepted socket to TaskQueue::enqueue. Running the
// closure at once, on the accepting thread, only registers the socket with the event loop.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// An address as cpp-httplib writes it ("127.0.0.1", "::1"), and its port.
void addressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

// One complete request's bytes as cpp-httplib reads them, and its answer gathered in memory.
// Reading past the request reads an end of stream.
class BufferStream : public httplib::Stream {
 public:
  BufferStream(const std::string& in, size_t& pos, std::string& out, int fd,
               const std::string& peerIP, int peerPort, const std::string& localIP, int localPort)
      : in_(in),
        pos_(pos),
        out_(out),
        fd_(fd),
        peerIP_(peerIP),
        peerPort_(peerPort),
        localIP_(localIP),
        localPort_(localPort) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peerIP_;
    port = peerPort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

 private:
  const std::string& in_;
  size_t& pos_;
  std::string& out_;
  const int fd_;
  const std::string& peerIP_;
  const int peerPort_;
  const std::string& localIP_;
  const int localPort_;
};

// What the request at the start of `in` needs before it can be handed over. kBadFraming: its
// head does not say unambiguously where its body ends (a Content-Length beside a
// Transfer-Encoding, two different lengths, a length that is not a number, a coding other than
// chunked). cpp-httplib would pick one reading, a proxy in front may have picked another, and
// what one takes for the next request the other takes for a body: such a request is refused
// and the connection closed. kBodyTooLarge: a chunked body grew past the limit.
enum class Need { kMore, kComplete, kHeadTooLarge, kBodyTooLarge, kBadFraming };

// Where the chunked body starting at `from` ends (after its last chunk and trailers), or npos
// while it has not all come. `bad` when it is not chunked encoding; `bodyBytes` counts the
// chunks' data seen so far.
size_t chunkedEnd(const std::string& in, size_t from, bool& bad, size_t& bodyBytes) {
  bad = false;
  bodyBytes = 0;
  size_t p = from;
  for (;;) {
    const size_t eol = in.find("\r\n", p);
    if (eol == std::string::npos) return std::string::npos;
    // The size, in hex, then optional extensions after ';'.
    absl::string_view line(in.data() + p, eol - p);
    line = line.substr(0, line.find(';'));
    line = absl::StripTrailingAsciiWhitespace(line);
    if (line.empty() || line.size() > 15) {
      bad = true;
      return std::string::npos;
    }
    uint64_t n = 0;
    for (char ch : line) {
      const int d = absl::ascii_isdigit(ch)    ? ch - '0'
                    : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                    : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                               : -1;
      if (d < 0) {
        bad = true;
        return std::string::npos;
      }
      n = n * 16 + static_cast<uint64_t>(d);
    }
    p = eol + 2;
    if (n == 0) {
      // Trailer lines until an empty one.
      for (;;) {
        const size_t end = in.find("\r\n", p);
        if (end == std::string::npos) return std::string::npos;
        if (end == p) return p + 2;
        p = end + 2;
      }
    }
    bodyBytes += n;
    if (in.size() < p + n + 2) {
      // Counted as announced, so that a chunk larger than the limit is refused at once.
      return std::string::npos;
    }
    if (in.compare(p + n, 2, "\r\n") != 0) {
      bad = true;
      return std::string::npos;
    }
    p += n + 2;
  }
}

// Whether `in` starts with a whole request: its head, and the body its Content-Length (or its
// chunked encoding) announces. A body announced larger than `maxBody` is not waited for: the
// request is whole at the end of its head and will be refused (413) without it; `oversized`
// says so. When whole, `size` is the request's length in bytes (its head, for an oversized one).
Need requestNeed(const std::string& in, size_t maxHead, size_t maxBody, bool& oversized,
                 size_t& size) {
  oversized = false;
  size = 0;
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return in.size() > maxHead ? Need::kHeadTooLarge : Need::kMore;
  }
  if (headEnd + 4 > maxHead) return Need::kHeadTooLarge;
  const size_t bodyStart = headEnd + 4;
  std::optional<uint64_t> length;
  int codings = 0;
  bool chunked = false;
  size_t line = in.find("\r\n");
  while (line != std::string::npos && line < headEnd) {
    const size_t start = line + 2;
    const size_t end = in.find("\r\n", start);
    absl::string_view h(in.data() + start, end - start);
    const size_t colon = h.find(':');
    if (colon != absl::string_view::npos) {
      const absl::string_view name = h.substr(0, colon);
      const absl::string_view value = absl::StripAsciiWhitespace(h.substr(colon + 1));
      if (absl::EqualsIgnoreCase(name, "Content-Length")) {
        uint64_t v = 0;
        const bool digits = !value.empty() && value.size() <= 19 &&
                            std::all_of(value.begin(), value.end(), absl::ascii_isdigit);
        if (!digits || !absl::SimpleAtoi(value, &v)) return Need::kBadFraming;
        if (length.has_value() && *length != v) return Need::kBadFraming;
        length = v;
      } else if (absl::EqualsIgnoreCase(name, "Transfer-Encoding")) {
        // cpp-httplib reads a body as chunked only when the whole value is "chunked".
        codings++;
        chunked = absl::EqualsIgnoreCase(value, "chunked");
        if (!chunked || codings > 1) return Need::kBadFraming;
      } else if (absl::StripTrailingAsciiWhitespace(name) != name &&
                 (absl::EqualsIgnoreCase(absl::StripTrailingAsciiWhitespace(name),
                                         "Content-Length") ||
                  absl::EqualsIgnoreCase(absl::StripTrailingAsciiWhitespace(name),
                                         "Transfer-Encoding"))) {
        // "Content-Length :" is read by some parsers and not by others.
        return Need::kBadFraming;
      }
    }
    line = end;
  }
  if (chunked && length.has_value()) return Need::kBadFraming;
  if (chunked) {
    bool bad = false;
    size_t bodyBytes = 0;
    const size_t end = chunkedEnd(in, bodyStart, bad, bodyBytes);
    if (bad) return Need::kBadFraming;
    if (bodyBytes > maxBody) return Need::kBodyTooLarge;
    if (end == std::string::npos) {
      // Chunk-size lines and trailers count too, so that they cannot grow without bound.
      return in.size() - bodyStart > maxBody + 4096 ? Need::kBodyTooLarge : Need::kMore;
    }
    size = end;
    return Need::kComplete;
  }
  const uint64_t announced = length.value_or(0);
  if (announced > maxBody) {
    oversized = true;
    size = bodyStart;
    return Need::kComplete;
  }
  size = bodyStart + announced;
  return in.size() >= size ? Need::kComplete : Need::kMore;
}

// Every value of header `name` in the head at the start of `in` (ending at `headEnd`), joined
// with commas as repeated headers are read.
std::string headerValues(const std::string& in, size_t headEnd, absl::string_view name) {
  std::string out;
  size_t line = in.find("\r\n");
  while (line != std::string::npos && line < headEnd) {
    const size_t start = line + 2;
    const size_t end = in.find("\r\n", start);
    absl::string_view h(in.data() + start, end - start);
    const size_t colon = h.find(':');
    if (colon != absl::string_view::npos && absl::EqualsIgnoreCase(h.substr(0, colon), name)) {
      if (!out.empty()) out += ',';
      absl::StrAppend(&out, absl::StripAsciiWhitespace(h.substr(colon + 1)));
    }
    line = end;
  }
  return out;
}

// Whether the connection ends with this answer: it says so, or it refuses a request that was
// too large or unreadable (after which what the client sends next cannot be trusted to start
// a request; cpp-httplib does not report those as closing).
bool answerCloses(const std::string& out) {
  int status = 0;
  if (out.size() > 12 && absl::SimpleAtoi(absl::string_view(out.data() + 9, 3), &status) &&
      (status == 400 || status == 413 || status == 414 || status == 431)) {
    return true;
  }
  const size_t end = out.find("\r\n\r\n");
  const std::string head =
      absl::AsciiStrToLower(absl::string_view(out.data(), end == std::string::npos ? 0 : end + 2));
  return head.find("\r\nconnection: close\r\n") != std::string::npos;
}

constexpr char kTooLargeHead[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n\r\n"
    "Request Header Fields Too Large\n";
constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n\r\n"
    "Bad Request\n";
constexpr char kBodyTooLarge[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n\r\n"
    "Request Entity Too Large\n";
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n\r\n"
    "Service Unavailable\n";

// After an answer that closes the connection: how long, and how many bytes, the rest of what
// the client sends is read and dropped before closing, so that closing with unread bytes does
// not reset the connection before the client has read the answer.
constexpr absl::Duration kDrainFor = absl::Seconds(2);
constexpr size_t kDrainBytes = 1 << 20;

}  // namespace

// cpp-httplib's server, with every accepted socket handed to the event loop instead of being
// served on a worker, and its request processing run on bytes already read.
class Server::Core : public httplib::Server {
 public:
  explicit Core(std::function<bool(int)> adopt) : adopt_(std::move(adopt)) {}
  bool Process(httplib::Stream& s, bool closeAfter, bool& closed) {
    return process_request(s, closeAfter, closed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override { return adopt_(sock); }
  const std::function<bool(int)> adopt_;
};

class Server::Loop : public std::enable_shared_from_this<Server::Loop> {
 public:
  Loop(Core& core, const ServerOptions& o)
      : core_(core),
        o_(o),
        tasks_("http", std::max(1, o.Workers), o.MaxQueued),
        epfd_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // connection ids start at 1
    ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev);
  }
  ~Loop() {
    Stop(absl::Seconds(1));
    absl::MutexLock l(&mu_);
    conns_.clear();  // each connection closes its socket
  }

  void Start() {
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->run(); });
  }

  // A socket accepted by cpp-httplib. Always consumes it (closes it when refused).
  bool Adopt(int accepted) {
    base::UniqueFd owned(accepted);
    const int fd = owned.Get();
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string peerIP, localIP;
    int peerPort = 0, localPort = 0;
    addressOf(peer, peerIP, peerPort);
    addressOf(local, localIP, localPort);
    // A proxy's connections carry many clients: they are counted per client once a request
    // names it.
    const bool proxy = o_.TrustedProxies.Contains(peerIP);
    absl::MutexLock l(&mu_);
    // Refused connections are closed by `owned`.
    if (closing_ || (!proxy && !takeAddressLocked(peerIP))) return true;
    if (conns_.size() >= o_.MaxConnections && !evictOldestIncompleteLocked()) {
      if (!proxy) releaseAddressLocked(peerIP);
      return true;
    }
    auto c = std::make_unique<Conn>();
    c->id = nextID_++;
    c->fd = std::move(owned);
    c->peerIP = std::move(peerIP);
    c->peerPort = peerPort;
    c->localIP = std::move(localIP);
    c->localPort = localPort;
    c->proxied = proxy;
    if (!proxy) c->counted = c->peerIP;
    c->deadline = absl::Now() + o_.IdleTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (!c->counted.empty()) releaseAddressLocked(c->counted);
      return true;  // closed with `c`
    }
    conns_.emplace(c->id, std::move(c));
    return true;
  }

  // Closes every connection no handler works on; those a handler works on are closed when it
  // returns. No new connection is taken.
  void CloseIdle() {
    absl::MutexLock l(&mu_);
    closing_ = true;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->state == State::kBusy) {
        ++it;
        continue;
      }
      closeLocked(*it->second);
      it = conns_.erase(it);
    }
  }

  // Ends the loop and the workers (waiting up to `grace` for running handlers).
  void Stop(absl::Duration grace) {
    CloseIdle();
    quit_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    tasks_.Stop(grace);
  }

 private:
  enum class State { kReading, kBusy, kWriting, kDraining };
  struct Conn {
    uint64_t id = 0;
    base::UniqueFd fd;
    State state = State::kReading;
    std::string in;
    std::string out;
    size_t outPos = 0;
    size_t drained = 0;
    size_t served = 0;
    bool closeAfter = false;
    bool oversized = false;
    bool peerDone = false;  // the client shut its side after sending
    bool proxied = false;   // from a trusted proxy
    // The address this connection counts against ("" for a proxy's before its first request
    // names a client, or whose requests name the proxy itself).
    std::string counted;
    size_t size = 0;  // of the request handed to a worker
    absl::Time deadline;
    std::string peerIP, localIP;
    int peerPort = 0, localPort = 0;
  };

  void closeLocked(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
    c.fd.Reset();
    if (!c.counted.empty()) releaseAddressLocked(c.counted);
    c.counted.clear();
  }

  // Counts one more connection from `address`; false when it has its limit already.
  bool takeAddressLocked(const std::string& address) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t& n = perAddress_[address];
    if (n >= o_.MaxConnectionsPerAddress) {
      if (n == 0) perAddress_.erase(address);
      return false;
    }
    ++n;
    return true;
  }

  void releaseAddressLocked(const std::string& address) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = perAddress_.find(address);
    if (it == perAddress_.end()) return;
    if (--it->second == 0) perAddress_.erase(it);
  }

  // Makes room for a new connection by closing the oldest one that has not sent a whole
  // request yet (connection ids grow with time). False when every connection has.
  bool evictOldestIncompleteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      Conn& c = *it->second;
      if (c.state != State::kReading || c.served > 0) continue;
      closeLocked(c);
      conns_.erase(it);
      return true;
    }
    return false;
  }

  // A proxy's connection with a whole request head: it counts against the client the request
  // names from now on. False when that client has its limit of connections already.
  bool countProxiedLocked(Conn& c, size_t headEnd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string client = ClientAddress(c.peerIP, headerValues(c.in, headEnd, "X-Forwarded-For"),
                                       headerValues(c.in, headEnd, "X-Real-IP"), o_.TrustedProxies);
    // The proxy's own requests (no client named) are not limited.
    if (client == c.peerIP) client.clear();
    if (client == c.counted) return true;
    if (!c.counted.empty()) releaseAddressLocked(c.counted);
    c.counted.clear();
    if (client.empty()) return true;
    if (!takeAddressLocked(client)) return false;
    c.counted = std::move(client);
    return true;
  }

  void arm(const Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(epfd_.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
  }

  void run() {
    epoll_event events[256];
    absl::Time nextSweep = absl::Now();
    while (!quit_) {
      const int n = ::epoll_wait(epfd_.Get(), events, 256, 100);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          uint64_t v;
          while (::read(wake_.Get(), &v, sizeof v) > 0) {
          }
          continue;
        }
        onEvent(events[i].data.u64);
      }
      const absl::Time now = absl::Now();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + absl::Milliseconds(100);
      }
    }
  }

  // Only the loop thread touches a connection that is not kBusy; a worker touches a kBusy one
  // and hands it back under mu_. The lock is held over the connection's reads and writes,
  // which never wait (the sockets are non-blocking).
  void onEvent(uint64_t id) {
    absl::MutexLock l(&mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    bool keep = true;
    switch (c.state) {
      case State::kReading:
        keep = readRequest(c);
        break;
      case State::kWriting:
        keep = writeAnswer(c);
        break;
      case State::kDraining:
        keep = drain(c);
        break;
      case State::kBusy:
        break;
    }
    if (!keep) {
      closeLocked(c);
      conns_.erase(it);
    }
  }

  void sweep(absl::Time now) {
    absl::MutexLock l(&mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = *it->second;
      if (c.state != State::kBusy && now > c.deadline) {
        closeLocked(c);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads what has come; hands the request over once it is whole. False: close.
  bool readRequest(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    char buf[16384];
    for (;;) {
      const ssize_t r = ::recv(c.fd.Get(), buf, sizeof buf, 0);
      if (r > 0) {
        // The request's time starts with its first byte.
        if (c.in.empty()) c.deadline = absl::Now() + o_.ReadTimeout;
        c.in.append(buf, static_cast<size_t>(r));
        if (c.in.size() > o_.MaxHeaderBytes + o_.MaxBodyBytes + 4096) break;
        continue;
      }
      if (r == 0) {
        // The client shut its side: a whole request still gets its answer, a part goes.
        c.peerDone = true;
        bool oversized;
        size_t size;
        if (requestNeed(c.in, o_.MaxHeaderBytes, o_.MaxBodyBytes, oversized, size) !=
            Need::kComplete) {
          return false;
        }
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    return advance(c);
  }

  // With the connection's bytes as they are: hands the next request over, or waits for more.
  bool advance(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (c.in.empty()) {
      arm(c, EPOLLIN);
      return true;
    }
    bool oversized = false;
    size_t size = 0;
    switch (requestNeed(c.in, o_.MaxHeaderBytes, o_.MaxBodyBytes, oversized, size)) {
      case Need::kMore:
        arm(c, EPOLLIN);
        return true;
      case Need::kHeadTooLarge:
        return answerAndClose(c, kTooLargeHead);
      case Need::kBodyTooLarge:
        return answerAndClose(c, kBodyTooLarge);
      case Need::kBadFraming:
        return answerAndClose(c, kBadRequest);
      case Need::kComplete:
        break;
    }
    if (c.proxied && !countProxiedLocked(c, c.in.find("\r\n\r\n"))) {
      return answerAndClose(c, kBusy);
    }
    c.oversized = oversized;
    c.size = size;
    c.state = State::kBusy;
    auto self = shared_from_this();
    const uint64_t id = c.id;
    if (!tasks_.TrySubmit([self, id](std::stop_token) { self->process(id); })) {
      c.state = State::kReading;
      return answerAndClose(c, kBusy);
    }
    return true;
  }

  bool answerAndClose(Conn& c, std::string_view answer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    c.in.clear();
    c.out.assign(answer);
    c.outPos = 0;
    c.closeAfter = true;
    c.state = State::kWriting;
    c.deadline = absl::Now() + o_.WriteTimeout;
    return writeAnswer(c);
  }

  // On a worker: cpp-httplib parses, routes and answers the request at the start of `in`.
  void process(uint64_t id) {
    Conn* c;
    {
      absl::MutexLock l(&mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      c = it->second.get();
    }
    // kBusy: this worker alone touches the buffers now.
    size_t pos = 0;
    std::string out;
    bool closed = false;
    const bool closeAfter = c->oversized || c->served + 1 >= o_.KeepAliveMaxCount;
    BufferStream s(c->in, pos, out, c->fd.Get(), c->peerIP, c->peerPort, c->localIP, c->localPort);
    bool ok = false;
    try {
      ok = core_.Process(s, closeAfter, closed);
    } catch (const std::exception& e) {
      // Handler exceptions are answered by cpp-httplib; this is the library itself failing
      // (an allocation): the connection goes, the server stays.
      TLOG("[web] request processing failed: {}", e.what());
      out.clear();
    }
    absl::MutexLock l(&mu_);
    // What cpp-httplib left of the request (after a head it refused) goes with it; an
    // oversized body is never read.
    c->in.erase(0, c->oversized ? c->in.size() : std::min(c->in.size(), std::max(pos, c->size)));
    c->served++;
    c->out = std::move(out);
    c->outPos = 0;
    c->closeAfter = closeAfter || closed || !ok || c->peerDone || closing_ || answerCloses(c->out);
    if (c->out.empty()) {
      closeLocked(*c);
      conns_.erase(id);
      return;
    }
    c->state = State::kWriting;
    c->deadline = absl::Now() + o_.WriteTimeout;
    arm(*c, EPOLLOUT);
  }

  // Sends what the socket takes; on the end of the answer, the next request or the close.
  bool writeAnswer(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (c.outPos < c.out.size()) {
      const ssize_t w =
          ::send(c.fd.Get(), c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      if (w > 0) {
        c.outPos += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(c, EPOLLOUT);
        return true;
      }
      return false;
    }
    c.out.clear();
    c.out.shrink_to_fit();
    if (c.closeAfter || closing_) {
      ::shutdown(c.fd.Get(), SHUT_WR);
      c.state = State::kDraining;
      c.drained = 0;
      c.deadline = absl::Now() + kDrainFor;
      return drain(c);
    }
    c.state = State::kReading;
    c.deadline = absl::Now() + (c.in.empty() ? o_.IdleTimeout : o_.ReadTimeout);
    return advance(c);
  }

  bool drain(Conn& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    char buf[16384];
    for (;;) {
      const ssize_t r = ::recv(c.fd.Get(), buf, sizeof buf, 0);
      if (r > 0) {
        c.drained += static_cast<size_t>(r);
        if (c.drained > kDrainBytes) return false;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(c, EPOLLIN);
        return true;
      }
      return false;
    }
  }

  Core& core_;
  const ServerOptions o_;
  base::TaskGroup tasks_;
  const base::UniqueFd epfd_;
  const base::UniqueFd wake_;
  std::atomic<bool> quit_{false};
  std::thread thread_;

  absl::Mutex mu_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> perAddress_ ABSL_GUARDED_BY(mu_);
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  http_ = std::make_unique<Core>([this](int fd) { return loop_->Adopt(fd); });
  loop_ = std::make_shared<Loop>(*http_, options_);
  http_->new_task_queue = [] { return new InlineQueue(); };
  http_->set_read_timeout(Micros(options_.ReadTimeout));
  http_->set_write_timeout(Micros(options_.WriteTimeout));
  http_->set_keep_alive_timeout(std::max<time_t>(1, absl::ToInt64Seconds(options_.IdleTimeout)));
  http_->set_keep_alive_max_count(options_.KeepAliveMaxCount);
  http_->set_payload_max_length(options_.MaxBodyBytes);
  // An answer goes out in one piece; without Nagle's algorithm its last segment does not wait
  // for the peer's delayed acknowledgement (40 ms) of the one before on a keep-alive connection.
  http_->set_tcp_nodelay(true);
  // The library's default listening socket takes SO_REUSEPORT, which lets a second console
  // bind the same port without an error and have the kernel split browsers between two
  // session stores. SO_REUSEADDR alone still allows a restart while old connections linger.
  http_->set_socket_options([](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // Every method reaches the one handler, which routes itself (and answers 405 itself).
  // The pattern must match every decoded path, line breaks included ('.' would not).
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  const char* any = "[\\s\\S]*";
  http_->Get(any, handle);
  http_->Post(any, handle);
  http_->Put(any, handle);
  http_->Patch(any, handle);
  http_->Delete(any, handle);
  http_->Options(any, handle);
  // Answers the library makes on its own (400, 413, 414, ...) come with an empty body.
  http_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text(StatusText(res.status));
        if (res.status == 404) text = "404 page not found";
        if (text.empty()) text = absl::StrCat("status ", res.status);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(text + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        TLOG("[web] handler failed on {} {}: {}", req.method, req.path, what);
        res.status = 500;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
      });
}

Server::~Server() {
  if (thread_.joinable()) {
    Shutdown(absl::Seconds(5));
    Wait().IgnoreError();
  }
  loop_->Stop(absl::Seconds(1));
}

void Server::serve(const httplib::Request& req, httplib::Response& res) {
  {
    absl::MutexLock l(&mu_);
    running_++;
  }
  Request r(req, stop_.get_token());
  Response w(res);
  handler_(r, w);
  absl::MutexLock l(&mu_);
  running_--;
}

absl::Status Server::Start(const std::string& host, int port) {
  std::string addr = absl::StrCat(host, ":", port);
  int bound;
  if (port == 0) {
    bound = http_->bind_to_any_port(host.empty() ? "0.0.0.0" : host);
  } else {
    bound = http_->bind_to_port(host.empty() ? "0.0.0.0" : host, port) ? port : -1;
  }
  if (bound < 0) {
    int err = errno;
    return absl::UnavailableError(
        absl::StrCat("listen tcp ", addr, ": ", err != 0 ? strerror(err) : "bind failed"));
  }
  port_ = bound;
  loop_->Start();
  thread_ = std::thread([this] {
    bool ok = http_->listen_after_bind();
    absl::MutexLock l(&mu_);
    serveFailed_ = !ok;
  });
  return absl::OkStatus();
}

bool Server::Shutdown(absl::Duration grace) {
  stopping_ = true;
  http_->stop();
  loop_->CloseIdle();
  stop_.request_stop();
  absl::MutexLock l(&mu_);
  auto idle = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; };
  return mu_.AwaitWithTimeout(absl::Condition(&idle), grace);
}

absl::Status Server::Wait() {
  if (thread_.joinable()) thread_.join();
  loop_->Stop(absl::Seconds(1));
  absl::MutexLock l(&mu_);
  if (serveFailed_ && !stopping_) return absl::UnavailableError("serve failed");
  return absl::OkStatus();
}

int Server::running() const {
  absl::MutexLock l(&mu_);
  return running_;
}

}  // namespace trevik::web
