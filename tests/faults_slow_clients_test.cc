// Slow HTTP clients against the real console: more of them than the console has workers, of
// each kind (headers trickled a byte at a time, a body announced and never finished, large
// answers asked for and never read), while an ordinary client must still be served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
      req.target = "/admin/login";
      req.from = "127.0.2.1";
      // Well inside the console's 30 s read and write time-outs: an answer only if slow
      // clients do not hold every worker.
      auto res = HttpDo(c.port(), req, 10s);
      EXPECT_TRUE(res.ok()) << "ordinary request " << i << ": " << res.status();
      if (!res.ok()) break;
      EXPECT_EQ(res->status, 200);
    }
    ticker.stop = true;
    ticker.thread.join();
    for (int fd : fds) close(fd);
  }
  EXPECT_TRUE(c.process().Running());
}

}  // namespace
}  // namespace trevik::testing
