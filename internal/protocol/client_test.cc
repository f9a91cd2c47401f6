// The client side over real Unix sockets: one client and its context, the pool and the fates
// of its connections, and the log reports sent through a pool, against stand-in services
// (answering, silent, or answering garbage).
#include "internal/protocol/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>

#include "internal/protocol/logs.h"
#include "tests/support/support.h"

namespace trevik::protocol {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::TempDir;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "svc.sock"; }
  // A service answering "fail" with an error and everything else with success.
  void StartService() {
    service_ = std::make_unique<testing::StandIn>(path_, [](const Request& r) {
      if (r.Action == "fail") return Failure(r.ID, "SOME_ERROR", "it failed");
      return Success(r.ID, Json::object());
    });
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<testing::StandIn> service_;
};

// A listener that accepts connections and never answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
  }
  ~SilentListener() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(ClientTest, Deadlines) {
  SilentListener silent(path_);
  struct Case {
    int64_t timeoutMs;
    std::chrono::milliseconds atLeast;
  } cases[] = {{200, 200ms}, {0, 5000ms}, {-1, 0ms}};
  for (const auto& c : cases) {
    auto pool = NewPool(path_, 2);
    Request r = NewRequest("x");
    r.TimeoutMs = c.timeoutMs;
    auto start = std::chrono::steady_clock::now();
    auto resp = pool->Call({}, r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.status().message(), "read response: i/o timeout") << c.timeoutMs;
    EXPECT_GE(took, c.atLeast - 5ms);
    EXPECT_EQ(pool->idleCount(), 0u);
  }
}

TEST_F(ClientTest, PoolErrorsAndConnectionFates) {
  auto pool = NewPool(path_, 2);
  auto missing = pool->Call({}, NewRequest("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::string(missing.status().message()).rfind("dial " + path_ + ": ", 0), 0u);
  EXPECT_EQ(pool->idleCount(), 0u);

  StartService();
  // A service error is an answer: the client goes back to the queue.
  auto failed = pool->Call({}, NewRequest("fail"));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->Error->Code, "SOME_ERROR");
  EXPECT_EQ(pool->idleCount(), 1u);

  Client unconnected(path_);
  auto nc = unconnected.Call({}, NewRequest("x"));
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.status().message(), "not connected");

  // The service restarts: the idle client's next call fails, the one after succeeds.
  service_.reset();
  StartService();
  auto stale = pool->Call({}, NewRequest("x"));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(std::string(stale.status().message()).rfind("read response: ", 0) == 0 ||
              std::string(stale.status().message()).rfind("write request: ", 0) == 0)
      << stale.status();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(pool->Call({}, NewRequest("x")).ok());
  EXPECT_EQ(pool->idleCount(), 1u);

  // A closed pool still serves calls and keeps nothing idle.
  pool->Close();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(pool->Call({}, NewRequest("x")).ok());
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST_F(ClientTest, PoolOpensAConnectionPerConcurrentCallAndKeepsMaxSize) {
  std::atomic<int> inside{0};
  std::latch allInside(3);
  service_ = std::make_unique<testing::StandIn>(path_, [&](const Request& r) {
    ++inside;
    allInside.count_down();
    allInside.wait();  // only returns once three calls are inside at the same time
    return Success(r.ID, Json::object());
  });
  auto pool = NewPool(path_, 2);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] { ok += pool->Call({}, NewRequest("x")).ok(); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(inside.load(), 3);
  EXPECT_EQ(pool->idleCount(), 2u);
}

TEST_F(ClientTest, BadResponsesDropTheClient) {
  // A fake service answering garbage, then a frame that is too long.
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  std::thread fake([&] {
    for (const std::string& answer : {Frame("garbage"), std::string("\x00\xa0\x00\x01", 4)}) {
      int c = ::accept(lfd, nullptr, nullptr);
      FdStream s(c);
      (void)readMessage(s);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      char b;
      ::recv(c, &b, 1, 0);  // until the client goes
      ::close(c);
    }
  });
  auto pool = NewPool(path_, 2);
  auto r1 = pool->Call({}, NewRequest("x"));
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(std::string(r1.status().message()).rfind("decode response: ", 0), 0u) << r1.status();
  EXPECT_EQ(pool->idleCount(), 0u);
  auto r2 = pool->Call({}, NewRequest("x"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().message(), "read response: invalid message length: 10485761");
  fake.join();
  ::close(lfd);
}

TEST_F(ClientTest, LogReportsAreSentInTheBackground) {
  testing::StandIn logs(dir_ / "logs.sock");
  auto pool = NewPool(logs.socketPath(), 3);
  LogError(pool, "shop", "query_failed", Json{{"query", "SELECT 1"}, {"error", "boom"}});
  LogEvent(pool, "shop", "cron_job_success", Json{{"job", "j"}});
  LogEvent(nullptr, "shop", "ignored", Json::object());  // no pool: nothing sent, no crash
  WaitForReports();
  auto errs = logs.WaitFor("log_error", 1, 5s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].TimeoutMs, 5000);
  EXPECT_EQ(
      *Encode(errs[0].Params),
      R"({"app_id":"shop","context":{"error":"boom","query":"SELECT 1"},"level":"error","message":"query_failed"})");
  auto events = logs.WaitFor("log_event", 1, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*Encode(events[0].Params),
            R"({"app_id":"shop","data":{"job":"j"},"event_type":"cron_job_success"})");

  // With the service away, reports are lost quietly.
  auto gone = NewPool(dir_ / "nothing.sock", 3);
  LogError(gone, "shop", "query_failed", Json::object());
  EXPECT_TRUE(WaitForReports());
}

TEST_F(ClientTest, CallsHonourTheirContext) {
  SilentListener silent(dir_ / "silent.sock");
  auto client = NewClient(dir_ / "silent.sock");
  ASSERT_TRUE(client->Connect().ok());
  Request req = NewRequest("x");  // 5 s of its own

  // Already over: refused before anything is sent, the connection kept.
  std::stop_source stopped;
  stopped.request_stop();
  auto r =
      client->Call(base::Context::WithDeadline(absl::InfiniteFuture(), stopped.get_token()), req);
  EXPECT_EQ(r.status(), absl::CancelledError("cancelled"));
  EXPECT_EQ(client->Call(base::Context::WithTimeout(-absl::Seconds(1)), req).status(),
            absl::DeadlineExceededError("deadline exceeded"));
  EXPECT_TRUE(client->connected());

  // A deadline earlier than timeout_ms ends the wait for the answer.
  auto start = std::chrono::steady_clock::now();
  r = client->Call(base::Context::WithTimeout(absl::Milliseconds(100)), req);
  EXPECT_EQ(r.status().message(), "read response: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the 5 s of the request were used";
  EXPECT_FALSE(client->connected());

  // A stop while waiting ends the call at once and drops the connection.
  ASSERT_TRUE(client->Connect().ok());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  r = client->Call(base::Context::WithDeadline(absl::InfiniteFuture(), stop.get_token()), req);
  stopper.join();
  EXPECT_EQ(r.status().message(), "read response: cancelled");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
  EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace trevik::protocol
