// The running stack under many concurrent clients for a while, in one table: throughput,
// latency percentiles and errors by kind of request, then the services' peak memory, threads
// and CPU in each phase. scripts/run-load starts the stack and calls this (make load).
//
//   load_bench -db-socket S -app A -rows N -console-port P -user U -password-file F
//              -pids name=pid,name=pid,...
//
// Phase 1: LOAD_DB_CLIENTS (1000) connections to trevik-db, each sending one request after the
// other (a point select of the app's `items` table by a random id, and every tenth a health
// call), read event-driven by a few threads. Phase 2: LOAD_CONSOLE_SESSIONS (200) signed-in
// console sessions, each on its own keep-alive connection, loading the dashboard and its three
// panels over and over. Each phase runs LOAD_SECONDS (60) after a short warm-up that is not
// measured; every answer is checked (status, and the content it must carry), and anything
// else counts as an error, whenever it happens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/support.h"

namespace {

using trevik::bench::CPUMicros;
using trevik::bench::LoadAverage;
using trevik::bench::StatusField;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Ends the process with status 1, the status main also returns when requests failed. It is called
// while main reads its arguments, before a thread is running, so there is nothing to join first.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::exit(1);
}

// A variable that is set but empty counts as unset and gives the default. The value goes through
// atoi, so text that does not start with a number gives 0.
int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

// --- figures ------------------------------------------------------------------------------

// What one kind of request did: latencies of the answers inside the measured window, and
// errors at any time (with the first few messages, to say what went wrong).
struct Kind {
  // Milliseconds, unsorted while the clients run. Its size is also the number of good answers in
  // the window, from which the table derives the rate.
  std::vector<double> ms;
  long errors = 0;
  // Message to number of times seen, for at most five distinct messages. Its counts can therefore
  // add up to less than errors.
  std::map<std::string, long> why;

  // Every failure raises errors, but a sixth distinct message gets no entry of its own, so a
  // server that words each error differently cannot make the map grow without bound. Messages
  // already listed go on being counted.
  void fail(const std::string& message) {
    ++errors;
    if (why.size() < 5 || why.count(message)) ++why[message];
  }
  // Adds the figures of another thread or session, under the same limit of five messages. The
  // source must no longer be written to, so main merges after joining the threads.
  void merge(const Kind& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    errors += o.errors;
    for (const auto& [m, n] : o.why) {
      if (why.size() < 5 || why.count(m)) why[m] += n;
    }
  }
};
using Kinds = std::map<std::string, Kind>;

// Sorts the caller's vector in place and picks by rank, rounding down without interpolation. With
// 200 values and p = 0.99 the index is 0.99 * 199 = 197.01, hence v[197]; an empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The measured window of a phase: answers count when they arrive inside it. Set by the main
// thread while the clients run.
class Window {
 public:
  // The two stores are separate, so a client may see the new begin with the old end. That does no
  // harm here: both callers pass a begin that lies a warm-up ahead, and no answer can have arrived
  // after it yet.
  void Set(Clock::time_point begin, Clock::time_point end) {
    begin_ = begin.time_since_epoch().count();
    end_ = end.time_since_epoch().count();
  }
  // Half-open: an answer exactly at begin counts, one exactly at end does not.
  bool inside(Clock::time_point t) const {
    const auto n = t.time_since_epoch().count();
    return n >= begin_.load() && n < end_.load();
  }
  double seconds() const { return static_cast<double>(end_ - begin_) / 1e9; }
  Clock::time_point end() const { return Clock::time_point(Clock::duration(end_.load())); }

 private:
  // seconds() divides raw clock ticks by 1e9, which holds only when a tick is a nanosecond.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  // Until Set is called both limits are the largest possible time, so inside() is false and
  // answers that arrive during sign-in are checked but not measured.
  std::atomic<Clock::rep> begin_{std::numeric_limits<Clock::rep>::max()};
  std::atomic<Clock::rep> end_{std::numeric_limits<Clock::rep>::max()};
};

// The pid belongs to a process started elsewhere. This program reads its figures under /proc and
// never waits for it or signals it.
struct Service {
  std::string name;
  pid_t pid;
};

// Samples RSS and threads of every service while a phase runs.
class Sampler {
 public:
  explicit Sampler(const std::vector<Service>& services) : services_(services) {
    for (const auto& s : services_) {
      cpu0_.push_back(CPUMicros(s.pid) / 1e6);
      // Resets the kernel's high-water mark of the RSS, so VmHWM covers this phase only.
      std::ofstream("/proc/" + std::to_string(s.pid) + "/clear_refs") << "5";
    }
    // The vectors must have their full size before the thread starts, because sample() writes to
    // them by index. Starting at 0 makes the first real reading win.
    maxRSS_.assign(services_.size(), 0);
    maxThreads_.assign(services_.size(), 0);
    start_ = Clock::now();
    // From here until the join in Finish, the maxima belong to this thread alone, so they need no
    // lock.
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  struct Figures {
    // Memory is in kB as /proc reports it. cores is CPU time over wall time: 90 CPU seconds in a
    // phase of 60 s gives 1.5.
    long peakRSS, maxThreads;
    double cores;
  };
  // To be called once, and before the sampler is destroyed: destroying a std::thread that has not
  // been joined terminates the program. The join can take one sleep of 200 ms.
  std::vector<Figures> Finish() {
    stop_ = true;
    thread_.join();
    // A last reading after the join, when this thread may touch the maxima; it covers what
    // happened since the sampler's last round.
    sample();
    // Wall time runs from the constructor to here, as the CPU time does, so cores averages over
    // warm-up, the measured window and the wait for the last answers, and in the console phase
    // over the sign-ins too.
    const double wall = std::chrono::duration<double>(Clock::now() - start_).count();
    std::vector<Figures> out;
    for (size_t i = 0; i < services_.size(); ++i) {
      // The samples are 200 ms apart and can miss a short peak, whereas the kernel's high-water
      // mark does not depend on when it is read. The larger of the two is reported.
      out.push_back({std::max(maxRSS_[i], StatusField(services_[i].pid, "VmHWM:")), maxThreads_[i],
                     (CPUMicros(services_[i].pid) / 1e6 - cpu0_[i]) / wall});
    }
    return out;
  }

 private:
  void sample() {
    for (size_t i = 0; i < services_.size(); ++i) {
      maxRSS_[i] = std::max(maxRSS_[i], StatusField(services_[i].pid, "VmRSS:"));
      maxThreads_[i] = std::max(maxThreads_[i], StatusField(services_[i].pid, "Threads:"));
    }
  }
  // A reference, so the caller's list must outlive the sampler and keep its order and length: the
  // other vectors are matched to it by index.
  const std::vector<Service>& services_;
  std::vector<double> cpu0_;
  std::vector<long> maxRSS_, maxThreads_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- phase 1: trevik-db ----------------------------------------------------------------------

struct DBConn {
  int fd = -1;
  // The whole frame of the current request. It stays here until outOff reaches its size, because
  // the socket may take it in several pieces.
  std::string out;
  size_t outOff = 0;
  // Bytes received so far that do not yet make a complete answer.
  std::string in;
  bool waiting = false;  // a request is out, its answer not yet complete
  bool health = false;
  int key = 0;
  uint64_t seq = 0;
  Clock::time_point sent;
};

// Non-blocking, for the epoll loop.
int dialUnix(const std::string& path) {
  int fd = trevik::bench::DialUnix(path);
  if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Shared by all threads of the phase. The plain fields are set before the threads start and only
// read afterwards; the window and the stop flag are atomic because main and the threads use them
// at the same time.
struct DBLoad {
  std::string socket, app;
  int rows = 0;
  Window window;
  std::atomic<bool> stopSending{false};

  // The connections of one thread, served by its own epoll set.
  void run(int first, int count, Kinds& kinds) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // epoll keeps raw pointers to these objects. Holding each through a unique_ptr keeps its
    // address fixed while the vector grows, and a dropped connection stays allocated until run
    // returns.
    std::vector<std::unique_ptr<DBConn>> conns;
    // Seeded by the thread's first client number, so threads draw different keys and each thread
    // draws the same sequence on every run.
    std::mt19937 rng(first + 1);
    // Ids run from 1 to rows, so rows must be at least 1 and the table must hold each of these
    // ids; an id without a row would count as an unexpected result.
    std::uniform_int_distribution<int> pick(1, rows);
    // Starts the next request on a connection whose previous one has been answered. The connection
    // must already be in the epoll set, since the registration is modified here and not added.
    // Requests 10, 20, 30 and so on are health calls.
    auto send = [&](DBConn& c) {
      c.health = (++c.seq % 10) == 0;
      c.key = pick(rng);
      const std::string id = std::to_string(first) + "-" + std::to_string(c.seq);
      Json req = c.health ? Json{{"id", id}, {"action", "health"}, {"timeout_ms", 5000}}
                          : Json{{"id", id},
                                 {"action", "query"},
                                 {"timeout_ms", 5000},
                                 {"params",
                                  {{"app_id", app},
                                   {"query", "SELECT id, name, score FROM items WHERE id = ?"},
                                   {"args", Json::array({c.key})}}}};
      c.out = trevik::bench::Frame(req.dump());
      c.outOff = 0;
      c.waiting = true;
      // Taken before the first send, so the latency includes the time a request waits for room in
      // the socket.
      c.sent = Clock::now();
      while (c.outOff < c.out.size()) {
        ssize_t w = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
        if (w <= 0) break;  // the rest when the socket has room (EPOLLOUT)
        c.outOff += static_cast<size_t>(w);
      }
      // EPOLLOUT is asked for only while bytes are left. An idle socket is nearly always writable,
      // and epoll_wait would otherwise return at once and spin.
      epoll_event e{EPOLLIN | (c.outOff < c.out.size() ? EPOLLOUT : 0u), {.ptr = &c}};
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    };
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<DBConn>();
      c->fd = dialUnix(socket);
      if (c->fd < 0) {
        // Failed connects get a row of their own in the table. The thread carries on with the
        // connections it has.
        kinds["db connect"].fail(std::string("connect: ") + std::strerror(errno));
        continue;
      }
      epoll_event e{EPOLLIN, {.ptr = c.get()}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
      conns.push_back(std::move(c));
    }
    // Sending starts after the thread has opened its connections, so connecting does not hold up
    // the reading of answers.
    for (auto& c : conns) send(*c);
    // Gives a connection up for good and charges the error to the kind of its current request. It
    // does not touch the count of open connections: the caller must lower it, or the loop below
    // would never end.
    auto drop = [&](DBConn& c, const std::string& why) {
      kinds[c.health ? "db health" : "db query"].fail(why);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      // The value -1 marks the connection as finished for the event loop and for the deadline
      // scan, both of which skip it.
      c.fd = -1;
      c.waiting = false;
    };
    auto answered = [&](DBConn& c, const std::string& body) {
      // The clock is read before the JSON is parsed, so this program's own checking stays out of
      // the latency of this answer.
      const auto now = Clock::now();
      Kind& k = kinds[c.health ? "db health" : "db query"];
      c.waiting = false;
      // With exceptions switched off, text that is not JSON gives a discarded value. That is not
      // an object, so it ends up in the first error below.
      Json j = Json::parse(body, nullptr, false);
      const std::string id = std::to_string(first) + "-" + std::to_string(c.seq);
      if (!j.is_object() || j.value("id", "") != id) {
        k.fail("answer without the request's id");
      } else if (j.value("status", "") != "success") {
        k.fail(j.contains("error") ? j["error"].dump() : body.substr(0, 200));
      } else if (c.health ? !(j["result"].is_object() && j["result"].value("status", "") == "ok")
                          : !(j["result"].is_array() && j["result"].size() == 1 &&
                              j["result"][0].value("id", 0) == c.key)) {
        // A query must return exactly one row, and that row must have the requested id; a health
        // call must return an object whose status is ok. The text is cut to 200 characters to keep
        // the summary readable.
        k.fail("unexpected result: " + j["result"].dump().substr(0, 200));
      } else if (window.inside(now)) {
        k.ms.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
      }
    };
    char buf[65536];
    int open = static_cast<int>(conns.size());
    while (open > 0) {
      epoll_event evs[64];
      // Waits at most 100 ms, so the deadline scan after the events also runs when no connection
      // has anything to say.
      int n = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        DBConn& c = *static_cast<DBConn*>(evs[i].data.ptr);
        if (c.fd < 0) continue;
        if (evs[i].events & EPOLLOUT) {
          while (c.outOff < c.out.size()) {
            ssize_t w =
                ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
            if (w <= 0) break;
            c.outOff += static_cast<size_t>(w);
          }
          if (c.outOff == c.out.size()) {
            epoll_event e{EPOLLIN, {.ptr = &c}};
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
          }
        }
        // epoll reports hang-ups and errors without being asked. They go on to recv, which returns
        // the end of the stream or the error, and the connection is dropped there.
        if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r <= 0) {
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          drop(c, r == 0 ? "connection closed by trevik-db" : std::strerror(errno));
          --open;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(r));
        // An answer is a length of four bytes, highest first, followed by that many bytes of JSON.
        // The bytes 00 00 01 2C mean 300, so 304 must be present before the answer is handled;
        // until then the loop waits for more.
        if (c.in.size() < 4) continue;
        const auto* h = reinterpret_cast<const unsigned char*>(c.in.data());
        // The upper bytes are widened before the shift: as an int, a first byte of 0x80 or more
        // shifted by 24 would not fit.
        const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        if (c.in.size() < 4 + len) continue;
        // Handling one answer per event is enough because a connection has a single request out at
        // a time.
        answered(c, c.in.substr(4, len));
        c.in.erase(0, 4 + len);
        // The stop flag is looked at after an answer, so each connection finishes its current
        // request instead of cutting it off. After the stop, run therefore returns once the last
        // answers are in or have passed the deadline.
        if (stopSending) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          c.fd = -1;
          --open;
        } else {
          send(c);
        }
      }
      // An answer that takes longer than twice the request's own limit is not coming.
      const auto now = Clock::now();
      for (auto& c : conns) {
        if (c->fd >= 0 && c->waiting && now - c->sent > 10s) {
          drop(*c, "no answer within 10 s");
          --open;
        }
      }
    }
    ::close(ep);
  }
};

// --- phase 2: the console -----------------------------------------------------------------

struct HTTPAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; Set-Cookie: the last
  std::string body;
  std::string error;  // transport failure; status is 0
};

// One keep-alive HTTP/1.1 connection to the console, reopened when the server closes it.
class HTTPConn {
 public:
  explicit HTTPConn(int port) : port_(port) {}
  ~HTTPConn() { closeFd(); }

  // Sends one request and reads its whole answer before returning. On failure the status is 0,
  // error is set and the connection is closed, so the next call dials again. A failed request is
  // not repeated but reported to the caller.
  HTTPAnswer Do(const std::string& method, const std::string& path, const std::string& cookie,
                const std::string& form = "") {
    HTTPAnswer a;
    if (fd_ < 0 && !dial()) {
      a.error = std::string("connect: ") + std::strerror(errno);
      return a;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "User-Agent: trevik-load\r\nConnection: keep-alive\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (!form.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n";
    }
    req += "\r\n" + form;
    size_t off = 0;
    while (off < req.size()) {
      ssize_t w = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return fail(a, "send");
      off += static_cast<size_t>(w);
    }
    size_t end;
    // The headers may arrive in pieces, or together with the start of the body. Whatever follows
    // the blank line stays in buf_ for the body below.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return fail(a, "read headers");
    }
    std::istringstream head(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // The shortest line accepted is as long as "HTTP/1.1 303", 12 characters, with the status code
    // starting at index 9.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return fail(a, "bad status line");
    a.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t v = line.find_first_not_of(' ', colon + 1);
      a.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    if (a.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!more()) return fail(a, "read chunk");
        }
        // The size is hexadecimal, and strtoul stops at the first other character, so a line end
        // or an extension after it is ignored.
        const size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        // A chunk is its size line, the data and a closing line end. For "5\r\nhello\r\n" eol is 1
        // and n is 5, so 10 bytes are needed and the data starts at index 3. The final "0\r\n\r\n"
        // needs 5 bytes, which takes the last blank line off the buffer as well.
        while (buf_.size() < eol + 2 + n + 2) {
          if (!more()) return fail(a, "read chunk");
        }
        a.body.append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      // Without a Content-Length the count is 0 and the body stays empty.
      const size_t n = std::strtoul(a.headers["content-length"].c_str(), nullptr, 10);
      while (buf_.size() < n) {
        if (!more()) return fail(a, "read body");
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    // Must come after the body has been copied out, because closing also clears the buffer.
    if (a.headers["connection"] == "close") closeFd();
    return a;
  }

 private:
  bool dial() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{30, 0};  // an answer slower than this is an error
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Sends small requests at once; Nagle's algorithm could hold them back and add to the measured
    // latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeFd();
      return false;
    }
    return true;
  }
  bool more() {
    char b[65536];
    ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r <= 0) {
      // recv does not set errno when the peer closes the connection, so a value is put there for
      // the message that fail() builds from it.
      errno = r == 0 ? ECONNRESET : errno;
      return false;
    }
    buf_.append(b, static_cast<size_t>(r));
    return true;
  }
  // The message is built before the close, which may change errno. The status goes back to 0 even
  // if a status line had been read, so a half-received answer cannot pass for a good one.
  HTTPAnswer& fail(HTTPAnswer& a, const char* step) {
    a.status = 0;
    a.error = std::string(step) + ": " + std::strerror(errno);
    closeFd();
    return a;
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection must not be taken for the start of an answer on the next
    // one.
    buf_.clear();
  }
  const int port_;
  int fd_ = -1;
  std::string buf_;
};

// Keeps the unreserved characters and writes every other byte as % and two hex digits: "a b&c"
// becomes "a%20b%26c". The loop variable is unsigned because isalnum is undefined for negative
// values.
std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      out += hex;
    }
  }
  return out;
}

// One object shared by all session threads. Port, user and password are set before the threads
// start; each session has its own connection and its own Kinds, so these need no lock.
struct ConsoleLoad {
  int port = 0;
  std::string user, password;
  Window window;
  std::atomic<bool> stopSending{false};
  // Sessions that are done with signing in, whether it worked or not.
  std::atomic<int> signedIn{0};

  // The dashboard and the fragments its panels load, with a text each must carry.
  struct Step {
    // The name of the row in the table. The two texts below are searched for as plain substrings
    // of the body.
    const char* kind;
    const char* path;
    const char* mustHave;
    const char* mustNotHave;
  };
  static constexpr Step kSteps[] = {
      {"console dashboard", "/admin/", "services-panel", "Erreur"},
      // Every service up: the three names, and no service marked in error.
      {"console panel services", "/admin/api/services/health", "trevik-cron", "badge-error"},
      {"console panel apps", "/admin/api/apps", "load", "Aucune"},
      {"console panel cron", "/admin/api/cron/jobs", "digest", "Aucun"},
  };

  // Signs in once, then loads the four steps in order until told to stop.
  void session(Kinds& kinds) {
    HTTPConn conn(port);
    HTTPAnswer login = conn.Do("POST", "/admin/login", "",
                               "username=" + urlEncode(user) + "&password=" + urlEncode(password));
    const std::string setCookie = login.headers["set-cookie"];
    if (login.status != 303 || login.headers["location"] != "/admin/" || setCookie.empty()) {
      kinds["console sign-in"].fail(login.error.empty() ? "status " + std::to_string(login.status) +
                                                              " to " + login.headers["location"]
                                                        : login.error);
      // A failed sign-in is counted here too: main waits for this number to reach the number of
      // sessions and would otherwise wait for ever.
      ++signedIn;
      return;
    }
    // Keeps the name and value and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    ++signedIn;
    // The flag is checked between rounds, so a session finishes all four steps after the stop.
    // Their answers arrive past the window's end and are checked but not measured.
    while (!stopSending) {
      for (const Step& s : kSteps) {
        const auto t0 = Clock::now();
        HTTPAnswer a = conn.Do("GET", s.path, cookie);
        const auto t1 = Clock::now();
        Kind& k = kinds[s.kind];
        if (!a.error.empty()) {
          k.fail(a.error);
        } else if (a.status != 200) {
          k.fail("status " + std::to_string(a.status) + " " + a.headers["location"]);
        } else if (a.body.find(s.mustHave) == std::string::npos) {
          k.fail(std::string("answer without \"") + s.mustHave + "\"");
        } else if (a.body.find(s.mustNotHave) != std::string::npos) {
          k.fail(std::string("answer with \"") + s.mustNotHave + "\"");
        } else if (window.inside(t1)) {
          k.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      }
    }
  }
};

// --- the table --------------------------------------------------------------------------------

void printKinds(int clients, Kinds& kinds, const Window& w) {
  for (auto& [name, k] : kinds) {
    // Sorted here first, because k.ms.back() is the maximum only in a sorted vector and the order
    // in which the arguments of printf are evaluated is not fixed.
    std::sort(k.ms.begin(), k.ms.end());
    std::printf("%-24s %8d %9zu %10.0f %9.2f %9.2f %9.2f %7ld\n", name.c_str(), clients,
                k.ms.size(), static_cast<double>(k.ms.size()) / w.seconds(), percentile(k.ms, 0.5),
                percentile(k.ms, 0.99), k.ms.empty() ? 0.0 : k.ms.back(), k.errors);
  }
}

void printWhy(Kinds& kinds) {
  for (auto& [name, k] : kinds) {
    for (const auto& [m, n] : k.why) std::printf("  %s: %ld x %s\n", name.c_str(), n, m.c_str());
  }
}

// Takes the arguments in pairs: "-app load" becomes out["app"] = "load". A repeated name keeps its
// last value. A last name without a value is left out, and main reports it as missing if it is
// required.
std::map<std::string, std::string> parseArgs(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (argv[i][0] != '-') die(std::string("unexpected argument ") + argv[i]);
    out[argv[i] + 1] = argv[i + 1];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  for (const char* need :
       {"db-socket", "app", "rows", "console-port", "user", "password-file", "pids"}) {
    if (!args.count(need)) die(std::string("missing -") + need);
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, which needs no privilege, since each client connection
  // takes a descriptor.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<Service> services;
  std::stringstream pids(args["pids"]);
  for (std::string item; std::getline(pids, item, ',');) {
    auto eq = item.find('=');
    if (eq == std::string::npos) die("-pids takes name=pid,...");
    services.push_back({item.substr(0, eq), static_cast<pid_t>(std::atoi(item.c_str() + eq + 1))});
  }
  std::string password;
  {
    std::ifstream in(args["password-file"]);
    // Reads the first line without its line end, so a trailing newline in the file does not become
    // part of the password.
    std::getline(in, password);
  }
  const int seconds = envInt("LOAD_SECONDS", 60);
  const int dbClients = envInt("LOAD_DB_CLIENTS", 1000);
  const int sessions = envInt("LOAD_CONSOLE_SESSIONS", 200);
  const auto warmUp = 3s;

  // The machine may be shared: its load average says how much the figures owe to others.
  std::printf(
      "load: %d s per phase after %lld s of warm-up; latencies in ms; host load average "
      "(1 / 5 min) %s at the start\n\n",
      seconds, static_cast<long long>(warmUp.count()), LoadAverage().c_str());
  std::printf("%-24s %8s %9s %10s %9s %9s %9s %7s\n", "requests", "clients", "answers", "per s",
              "p50", "p99", "max", "errors");

  // Phase 1.
  Kinds dbKinds;
  std::vector<Sampler::Figures> dbFigures;
  {
    DBLoad load;
    load.socket = args["db-socket"];
    load.app = args["app"];
    load.rows = std::atoi(args["rows"].c_str());
    // Created before the clients start, so the CPU baseline and the reset memory peak are taken
    // before this phase's load.
    Sampler sampler(services);
    const auto begin = Clock::now() + warmUp;
    load.window.Set(begin, begin + std::chrono::seconds(seconds));
    const int threads = std::max(1, std::min(4, dbClients));
    // Sized once and never resized while the threads run, as each thread writes through a
    // reference to its own element.
    std::vector<Kinds> perThread(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      // Splits the clients into adjoining ranges without gaps, even when they do not divide
      // evenly: 10 clients on 4 threads give 0-2, 2-5, 5-7 and 7-10, the end not included.
      const int first = t * dbClients / threads, last = (t + 1) * dbClients / threads;
      ts.emplace_back([&, t, first, last] { load.run(first, last - first, perThread[t]); });
    }
    std::this_thread::sleep_until(load.window.end());
    load.stopSending = true;
    for (auto& t : ts) t.join();
    dbFigures = sampler.Finish();
    for (auto& k : perThread) {
      for (auto& [name, v] : k) dbKinds[name].merge(v);
    }
    printKinds(dbClients, dbKinds, load.window);
  }

  // Phase 2.
  Kinds consoleKinds;
  std::vector<Sampler::Figures> consoleFigures;
  {
    ConsoleLoad load;
    load.port = std::atoi(args["console-port"].c_str());
    load.user = args["user"];
    load.password = password;
    // Starts before the sign-ins, so their CPU time and memory are part of the console phase's
    // figures although their latencies are not.
    Sampler sampler(services);
    std::vector<Kinds> perSession(sessions);
    std::vector<std::thread> ts;
    // The window opens once every session has signed in (bcrypt makes that take a while).
    for (int s = 0; s < sessions; ++s) {
      ts.emplace_back([&, s] { load.session(perSession[s]); });
    }
    while (load.signedIn < sessions) std::this_thread::sleep_for(10ms);
    // The sessions that signed in first have been loading pages all along; the warm-up starts
    // after the last sign-in, when all sessions that got in are at work.
    const auto begin = Clock::now() + warmUp;
    load.window.Set(begin, begin + std::chrono::seconds(seconds));
    std::this_thread::sleep_until(load.window.end());
    load.stopSending = true;
    for (auto& t : ts) t.join();
    consoleFigures = sampler.Finish();
    for (auto& k : perSession) {
      for (auto& [name, v] : k) consoleKinds[name].merge(v);
    }
    printKinds(sessions, consoleKinds, load.window);
  }
  printWhy(dbKinds);
  printWhy(consoleKinds);

  std::printf("\n%-14s %22s %22s\n", "service", "trevik-db phase", "console phase");
  std::printf("%-14s %10s %5s %5s %10s %5s %5s\n", "", "peak RSS", "thr", "cores", "peak RSS",
              "thr", "cores");
  // Both lists of figures follow the order of services, so one index serves all three. Memory goes
  // from kB to whole MiB, rounded down.
  for (size_t i = 0; i < services.size(); ++i) {
    std::printf("%-14s %7ld MiB %5ld %5.2f %7ld MiB %5ld %5.2f\n", services[i].name.c_str(),
                dbFigures[i].peakRSS / 1024, dbFigures[i].maxThreads, dbFigures[i].cores,
                consoleFigures[i].peakRSS / 1024, consoleFigures[i].maxThreads,
                consoleFigures[i].cores);
  }
  std::printf("host load average (1 / 5 min) at the end: %s\n", LoadAverage().c_str());
  // Errors count from the first connect on, warm-up included, and a single one makes the exit
  // status 1, so a calling script can tell a run with errors from one without.
  long errors = 0;
  for (auto* ks : {&dbKinds, &consoleKinds}) {
    for (auto& [name, k] : *ks) errors += k.errors;
  }
  return errors == 0 ? 0 : 1;
}
