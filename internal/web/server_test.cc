#include "internal/web/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace trevik::web {
namespace {

// Sends `request` on a new connection to 127.0.0.1:port and returns all that comes back until
// the server closes (10 s at most); "" when the connection fails.
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

// The first requests a fresh server sees, all at once on their own connections: each reaches
// the handler (on workers running side by side: every handler waits until all are in) and
// gets its own answer. This is also the moment cpp-httplib builds its lazily made tables,
// which the thread sanitizer build watches.
TEST(Server, FirstRequestsAtOnceAreServedSideBySide) {
  constexpr int kClients = 16;
  absl::Mutex mu;
  int inside = 0;
  int peak = 0;
  Server server([&](Request& r, Response& w) {
    absl::MutexLock l(&mu);
    peak = std::max(peak, ++inside);
    auto all = [&] { return peak == kClients; };
    mu.AwaitWithTimeout(absl::Condition(&all), absl::Seconds(10));
    inside--;
    w.Send(200, "text/plain", absl::StrCat("served ", r.path()));
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());

  std::vector<std::string> answers(kClients);
  {
    absl::Mutex gate;
    bool open = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, i] {
        {
          absl::MutexLock l(&gate);
          gate.Await(absl::Condition(&open));
        }
        answers[i] = exchange(server.port(), absl::StrCat("GET /c", i,
                                                          " HTTP/1.1\r\nHost: x\r\n"
                                                          "Connection: close\r\n\r\n"));
      });
    }
    {
      absl::MutexLock l(&gate);
      open = true;
    }
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answers[i].ends_with(absl::StrCat("\r\n\r\nserved /c", i))) << answers[i];
  }
  {
    absl::MutexLock l(&mu);
    EXPECT_EQ(peak, kClients) << "handlers running at once";
  }
  EXPECT_TRUE(server.Shutdown(absl::Seconds(5)));
  EXPECT_TRUE(server.Wait().ok());
}

// A second server on a port already served is refused, instead of sharing it and having the
// kernel split the clients between two servers that know nothing of each other.
TEST(Server, PortAlreadyServedIsRefused) {
  auto hello = [](Request&, Response& w) { w.Send(200, "text/plain", "first"); };
  Server first(hello);
  ASSERT_TRUE(first.Start("127.0.0.1", 0).ok());
  Server second([](Request&, Response& w) { w.Send(200, "text/plain", "second"); });
  absl::Status st = second.Start("127.0.0.1", first.port());
  EXPECT_EQ(st.message(),
            absl::StrCat("listen tcp 127.0.0.1:", first.port(), ": Address already in use"));
  for (int i = 0; i < 8; i++) {
    EXPECT_TRUE(exchange(first.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .ends_with("\r\n\r\nfirst"));
  }
  EXPECT_TRUE(first.Shutdown(absl::Seconds(5)));
  EXPECT_TRUE(first.Wait().ok());
}

}  // namespace
}  // namespace trevik::web
