// Slow HTTP clients against the real console: more of them than the console has workers, of
// each kind (headers trickled a byte at a time, a body announced and never finished, large
// answers asked for and never read), while an ordinary client must still be served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// More connections than the console's pool has workers (64).
constexpr int kSlowClients = 80;

struct SlowKind {
  const char* name;
  // Opens one slow connection from `from`; -1 on failure.
  std::function<int(const std::string& from, int port)> open;
  // Called every 500 ms on every open connection of the kind (nothing for most).
  std::function<void(int fd)> tick;
};

int sendAll(int fd, const std::string& bytes) {
  return static_cast<int>(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

std::vector<SlowKind> slowKinds() {
  return {
      {"headers trickled a byte at a time",
       [](const std::string& from, int port) {
         int fd = ConnectFrom(from, port);
         if (fd >= 0) sendAll(fd, "GET /admin/login HTTP/1.1\r\nHost: x\r\nX-Slow: ");
         return fd;
       },
       [](int fd) { sendAll(fd, "a"); }},
      {"a body announced and never finished",
       [](const std::string& from, int port) {
         int fd = ConnectFrom(from, port);
         if (fd >= 0) {
           sendAll(fd,
                   "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\nusername=al");
         }
         return fd;
       },
       nullptr},
      {"large answers never read",
       [](const std::string& from, int port) {
         // A small receive window, so the answers back up into the console at once.
         int fd = ConnectFrom(from, port, 4096);
         if (fd < 0) return fd;
         std::string req;
         for (int k = 0; k < 60; k++) {
           req += "GET /admin/static/pico.min.css HTTP/1.1\r\nHost: x\r\n\r\n";
         }
         sendAll(fd, req);
         return fd;
       },
       nullptr},
  };
}

TEST(FaultsSlowClients, OfEachKindLeaveOthersServed) {
  Console c;
  for (const SlowKind& kind : slowKinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<int> fds;
    for (int i = 0; i < kSlowClients; i++) {
      int fd = kind.open(absl::StrCat("127.0.1.", 1 + i % 200), c.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      fds.push_back(fd);
    }
    // Keeps the slow ones slow until the end of the round, however the round ends.
    struct Ticker {
      std::atomic<bool> stop{false};
      std::thread thread;
      ~Ticker() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } ticker;
    ticker.thread = std::thread([&] {
      while (!ticker.stop) {
        if (kind.tick) {
          for (int fd : fds) kind.tick(fd);
        }
        std::this_thread::sleep_for(500ms);
      }
    });
    // Give the slow ones time to be accepted and to take whatever they can take.
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 3; i++) {
      HttpRequest req;
      req.Target = "/admin/login";
      req.From = "127.0.2.1";
      // Inside the console's 30 s read and write time-outs, with room for a loaded machine: an
      // answer only if slow clients do not hold every worker.
      auto res = HttpDo(c.port(), req, 20s);
      EXPECT_TRUE(res.ok()) << "ordinary request " << i << ": " << res.status();
      if (!res.ok()) break;
      EXPECT_EQ(res->Status, 200);
    }
    ticker.stop = true;
    ticker.thread.join();
    for (int fd : fds) close(fd);
  }
  EXPECT_TRUE(c.process().Running());
}

// Whether the console has closed `fd` (an end of stream or a reset is waiting), without
// waiting.
bool closedNow(int fd) {
  char b;
  const ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits (bounded) until at least `n` of `fds` are closed by the console; how many are.
size_t waitClosed(const std::vector<int>& fds, size_t n) {
  size_t closed = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    closed = 0;
    for (int fd : fds) closed += closedNow(fd) ? 1 : 0;
    if (closed >= n) break;
  }
  return closed;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

// Opens `n` connections from `from` that send the start of a head and no more.
void openSlow(Fds& out, const std::string& from, int port, int n) {
  for (int i = 0; i < n; i++) {
    int fd = ConnectFrom(from, port);
    ASSERT_GE(fd, 0) << from << " connection " << i;
    sendAll(fd, "GET /admin/login HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    out.fds.push_back(fd);
  }
}

ConsoleOptions onlyLoopbackOneTrusted() {
  ConsoleOptions o;
  // The other loopback addresses play clients that reach the console directly.
  o.TrustedProxies = "127.0.0.1";
  return o;
}

TEST(FaultsSlowClients, OneAddressHoldsAtMostItsShareOfConnections) {
  Console c(onlyLoopbackOneTrusted());
  Fds slow;
  openSlow(slow, "127.0.5.1", c.port(), 100);
  // The 36 beyond the address's 64 are closed; the first 64 stay.
  EXPECT_EQ(waitClosed(slow.fds, 36), 36u);
  for (size_t i = 0; i < 64; i++) EXPECT_FALSE(closedNow(slow.fds[i])) << i;
  // Other addresses are served, and have their own 64.
  HttpRequest req;
  req.Target = "/admin/login";
  req.From = "127.0.5.2";
  auto res = HttpDo(c.port(), req, 10s);
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->Status, 200);
  Fds more;
  openSlow(more, "127.0.5.3", c.port(), 64);
  res = HttpDo(c.port(), req, 10s);
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->Status, 200);
  for (int fd : more.fds) EXPECT_FALSE(closedNow(fd));
  // Once the address's connections go, it may open new ones.
  for (size_t i = 0; i < 64; i++) {
    close(slow.fds[i]);
    slow.fds[i] = ConnectFrom("127.0.5.9", c.port());
  }
  req.From = "127.0.5.1";
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    res = HttpDo(c.port(), req, 10s);
    if (res.ok()) break;
  }
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->Status, 200);
  EXPECT_TRUE(c.process().Running());
}

TEST(FaultsSlowClients, AtTheConnectionCapTheOldestIncompleteOneMakesRoom) {
  Console c(onlyLoopbackOneTrusted());
  // A thousand connections trickling their heads, from 20 addresses (50 each, within the
  // limit of one address): the console's cap of connections in all.
  Fds slow;
  for (int a = 0; a < 20; a++) openSlow(slow, absl::StrCat("127.0.6.", 1 + a), c.port(), 50);
  // A connection that has sent a whole request is not taken for a slow one.
  const int served = ConnectFrom("127.0.6.100", c.port());
  ASSERT_GE(served, 0);
  sendAll(served, "GET /admin/login HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 3; i++) {
    HttpRequest req;
    req.Target = "/admin/login";
    req.From = "127.0.6.200";
    auto res = HttpDo(c.port(), req, 10s);
    ASSERT_TRUE(res.ok()) << "ordinary request " << i << ": " << res.status();
    EXPECT_EQ(res->Status, 200);
  }
  // Each new connection closed the oldest slow one: the first opened went, the last stays.
  EXPECT_GE(waitClosed({slow.fds[0], slow.fds[1]}, 2), 2u);
  EXPECT_FALSE(closedNow(slow.fds.back()));
  EXPECT_FALSE(closedNow(served));
  close(served);
  EXPECT_TRUE(c.process().Running());
}

TEST(FaultsSlowClients, ATrustedProxysConnectionsCountPerClient) {
  Console c(onlyLoopbackOneTrusted());
  // The proxy itself is not limited: its connections before any head are not counted.
  Fds slow;
  openSlow(slow, "127.0.0.1", c.port(), 100);
  // 64 kept-alive connections of one client through the proxy, then a 65th.
  auto ask = [&](const std::string& client) {
    const int fd = ConnectFrom("127.0.0.1", c.port());
    EXPECT_GE(fd, 0);
    sendAll(fd, "GET /admin/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client + "\r\n\r\n");
    return fd;
  };
  Fds client;
  for (int i = 0; i < 64; i++) client.fds.push_back(ask("203.0.113.7"));
  auto statusOf = [](int fd) {
    std::string in;
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && in.find("\r\n") == std::string::npos;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      in.append(buf, static_cast<size_t>(r));
    }
    return in.size() > 12 ? std::stoi(in.substr(9, 3)) : 0;
  };
  for (int fd : client.fds) EXPECT_EQ(statusOf(fd), 200);
  Fds beyond;
  beyond.fds.push_back(ask("203.0.113.7"));
  EXPECT_EQ(statusOf(beyond.fds[0]), 503);
  EXPECT_EQ(waitClosed(beyond.fds, 1), 1u);
  beyond.fds.push_back(ask("203.0.113.8"));
  EXPECT_EQ(statusOf(beyond.fds[1]), 200);
  for (int fd : slow.fds) EXPECT_FALSE(closedNow(fd));
  EXPECT_TRUE(c.process().Running());
}

}  // namespace
}  // namespace trevik::testing
