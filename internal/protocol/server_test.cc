// The socket server and the client side, over real Unix sockets.
#include "internal/protocol/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "internal/base/log.h"
#include "internal/protocol/client.h"
#include "internal/protocol/logs.h"
#include "tests/support/support.h"

namespace trevik::protocol {
namespace {

using namespace std::chrono_literals;
using testing::ClosedAfterDraining;
using testing::Frame;
using testing::RawConn;
using testing::TempDir;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "svc.sock"; }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Echoes the action and the parameters back; action "sleep" waits for `release_`, noting
  // in `sawStop_` that a stop was asked for meanwhile.
  void StartEcho() {
    server_ = NewServer(path_, [this](Context ctx, const Request& r) {
      if (r.Action == "sleep") {
        inHandler_.count_down();
        while (!release_.load()) {
          if (ctx.StopRequested()) sawStop_ = true;
          std::this_thread::sleep_for(1ms);
        }
      }
      if (r.Action == "fail") return Failure(r.ID, "SOME_ERROR", "it failed");
      return Success(r.ID, Json{{"action", r.Action}, {"params", r.Params}});
    });
    ASSERT_TRUE(server_->Start().ok());
  }

  TempDir dir_;
  std::string path_;
  testing::LogCapture logs_;
  std::unique_ptr<Server> server_;
  std::latch inHandler_{1};
  std::atomic<bool> release_{false};
  std::atomic<bool> sawStop_{false};
};

TEST_F(ServerTest, StartReplacesAStaleSocketWithMode0660) {
  testing::WriteFile(path_, "stale");
  StartEcho();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(logs_.Has("[server] listening on " + path_));
}

TEST_F(ServerTest, StartOnADirectoryFailsAndKeepsIt) {
  std::string d = dir_ / "adir";
  testing::WriteFile(d + "/keep", "x");
  auto s = NewServer(d, [](Context, const Request& r) { return Success(r.ID, {}); });
  auto st = s->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(std::string(st.message()).rfind("listen: ", 0), 0u) << st;
  EXPECT_EQ(testing::ReadFile(d + "/keep"), "x");
}

TEST_F(ServerTest, AnswersRequestsInOrderAndParamsArriveAsDoubles) {
  StartEcho();
  RawConn c(path_);
  ASSERT_TRUE(c.ok());
  // Three frames back to back: answers come in the same order.
  c.Send(Frame(R"({"id":"1","action":"a","params":{"n":3}})") +
         Frame(R"({"id":"2","action":"b"})") + Frame(R"({"id":"3","action":"c"})"));
  for (const char* id : {"1", "2", "3"}) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f.ok()) << f.status();
    auto r = DecodeResponse(*f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, id);
    if (std::string(id) == "1") {
      EXPECT_EQ(*f, R"({"id":"1","status":"success","result":{"action":"a","params":{"n":3}}})");
    }
  }
}

// However a request is cut into pieces on the socket, it is answered once, whole, and in
// order: a frame sent a byte at a time (each piece is taken off the socket at once, or the
// sender would stall), a frame followed by the start of the next, and the next one's rest.
TEST_F(ServerTest, FramesSplitAnyWayAreAnsweredOnceEach) {
  StartEcho();
  RawConn c(path_);
  ASSERT_TRUE(c.ok());
  auto expectAnswer = [&](const char* id) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f.ok()) << f.status();
    auto r = DecodeResponse(*f);
    ASSERT_TRUE(r.ok()) << *f;
    EXPECT_EQ(r->ID, id);
    EXPECT_EQ(r->Status, "success") << *f;
  };
  const std::string one = Frame(R"({"id":"1","action":"a"})");
  for (char b : one) {
    c.Send(std::string(1, b));
    std::this_thread::sleep_for(1ms);
  }
  expectAnswer("1");
  const std::string two = Frame(R"({"id":"2","action":"b","params":{"s":"xyz"}})");
  const std::string three = Frame(R"({"id":"3","action":"c"})");
  c.Send(two + three.substr(0, 6));
  expectAnswer("2");
  std::this_thread::sleep_for(20ms);
  c.Send(three.substr(6));
  expectAnswer("3");
  // Nothing else came: the next answer is the one to the next request.
  c.SendFrame(R"({"id":"4","action":"d"})");
  expectAnswer("4");
}

TEST_F(ServerTest, DecodeErrorsKeepTheConnection) {
  StartEcho();
  RawConn c(path_);
  for (const char* bad : {"not json", R"({"id":"x","action":"a","timeout_ms":1.5})",
                          R"({"id":"x","action":"a","params":5})", "{\"id\":\"x\"} trailing"}) {
    auto r = c.Call(bad);
    ASSERT_TRUE(r.ok()) << bad << ": " << r.status();
    EXPECT_EQ(r->ID, "");
    EXPECT_EQ(r->Status, "error");
    EXPECT_EQ(r->Error->Code, "DECODE_ERROR");
    EXPECT_FALSE(r->Error->Message.empty());
  }
  auto good = c.Call(R"({"id":"ok","action":"ping"})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ID, "ok");
  EXPECT_TRUE(good->ok());
}

TEST_F(ServerTest, BadFramesCloseTheConnectionWithALogLine) {
  StartEcho();
  struct Case {
    std::string bytes;
    std::string log;  // empty: no log line at all
  } cases[] = {
      {std::string("\x00\x00\x00\x00", 4), "[server] read error: invalid message length: 0"},
      {std::string("\x00\xa0\x00\x01", 4), "[server] read error: invalid message length: 10485761"},
      {std::string("\x00\x00", 2), "[server] read error: unexpected EOF"},
      {std::string("\x00\x00\x00\x09{\"id\"", 9), "[server] read error: unexpected EOF"},
      {"", ""},
  };
  // Lines holding `text` so far (two cases log the same text).
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& line : logs_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  for (const auto& c : cases) {
    const size_t before = logs_.Lines().size();
    const size_t same = c.log.empty() ? 0 : count(c.log);
    {
      RawConn conn(path_);
      conn.Send(c.bytes);
      if (!c.log.empty() && c.log.find("length") != std::string::npos) {
        // A bad length ends the connection from the server's side, without an answer.
        EXPECT_TRUE(conn.WaitClosed(5s));
      } else {
        ::shutdown(conn.fd(), SHUT_WR);
        EXPECT_TRUE(conn.WaitClosed(5s));
      }
    }
    if (c.log.empty()) {
      // Nothing is logged for it: a bad frame sent after it is the next line.
      const std::string marker = "[server] read error: invalid message length: 0";
      const size_t markers = count(marker);
      RawConn next(path_);
      next.Send(std::string("\x00\x00\x00\x00", 4));
      EXPECT_TRUE(next.WaitClosed(60s));
      EXPECT_TRUE(testing::WaitUntil([&] { return count(marker) > markers; }));
      EXPECT_EQ(logs_.Lines().size(), before + 1) << logs_.Text();
    } else {
      EXPECT_TRUE(testing::WaitUntil([&] { return count(c.log) > same; })) << c.log;
    }
  }
  // The server still answers.
  RawConn c(path_);
  EXPECT_TRUE(c.Call(R"({"id":"x","action":"a"})").ok());
}

TEST_F(ServerTest, TheLargestFrameIsRead) {
  StartEcho();
  // A body of exactly 10 MiB: a request whose params hold one long string.
  std::string prefix = R"({"id":"big","action":"a","params":{"s":")";
  std::string suffix = "\"}}";
  std::string body =
      prefix + std::string(kMaxMessageSize - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(body.size(), kMaxMessageSize);
  RawConn c(path_);
  // Decoding and encoding 10 MiB documents takes seconds in the sanitizer builds on a busy
  // machine; the answer is waited for longer than the usual 10 s.
  auto r = c.Call(body, std::chrono::seconds(60));
  // The request was read whole; its echo would not fit a frame, so the server answers that
  // instead, in a frame the client can read.
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ID, "big");
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, "RESPONSE_TOO_LARGE");
  const size_t echoed =
      Encode(Success("big", Json{{"action", "a"},
                                 {"params", Json{{"s", std::string(kMaxMessageSize - prefix.size() -
                                                                       suffix.size(),
                                                                   'x')}}}}))
          .value()
          .size();
  EXPECT_EQ(r->Error->Message,
            "result of " + std::to_string(echoed) + " bytes exceeds the 10 MiB frame limit");
  EXPECT_TRUE(c.Call(R"({"id":"after","action":"a"})").ok());
}

TEST_F(ServerTest, StopDoesNotWaitForIdlePeersButFinishesRunningHandlers) {
  StartEcho();
  RawConn idle(path_);
  ASSERT_TRUE(idle.Call(R"({"id":"1","action":"a"})").ok());
  RawConn busy(path_);
  busy.SendFrame(R"({"id":"slow","action":"sleep"})");
  inHandler_.wait();
  std::thread stopper([&] { server_->Stop(); });
  // The handler runs on after the stop has begun, and its answer still goes out.
  EXPECT_TRUE(testing::WaitUntil([&] { return sawStop_.load(); }));
  release_ = true;
  auto answer = busy.ReadFrame(5s);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_NE(answer->find("\"id\":\"slow\""), std::string::npos);
  stopper.join();
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_TRUE(busy.WaitClosed(1s));
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  EXPECT_TRUE(logs_.Has("[server] stopped"));
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  StartEcho();
  // Both ends live in this process: two descriptors per connection.
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 10000);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int kConns = std::min<int>(2000, static_cast<int>(lim.rlim_cur / 2) - 100);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(path_));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  for (int i = 0; i < kConns; ++i) {
    conns[i]->SendFrame(R"({"id":")" + std::to_string(i) + R"(","action":"a"})");
  }
  for (int i = 0; i < kConns; ++i) {
    auto f = conns[i]->ReadFrame();
    ASSERT_TRUE(f.ok()) << i << ": " << f.status();
    EXPECT_NE(f->find("\"id\":\"" + std::to_string(i) + "\""), std::string::npos);
  }
  // Half of them vanish mid-exchange (request sent, answer never read).
  for (int i = 0; i < kConns; i += 2) {
    conns[i]->SendFrame(R"({"id":"gone","action":"a"})");
    conns[i]->Close();
  }
  RawConn fresh(path_);
  EXPECT_TRUE(fresh.Call(R"({"id":"x","action":"a"})").ok());
}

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

TEST_F(ServerTest, ClientDeadlines) {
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

TEST_F(ServerTest, PoolErrorsAndConnectionFates) {
  auto pool = NewPool(path_, 2);
  auto missing = pool->Call({}, NewRequest("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::string(missing.status().message()).rfind("dial " + path_ + ": ", 0), 0u);
  EXPECT_EQ(pool->idleCount(), 0u);

  StartEcho();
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
  server_->Stop();
  StartEcho();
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

TEST_F(ServerTest, PoolOpensAConnectionPerConcurrentCallAndKeepsMaxSize) {
  std::atomic<int> inside{0};
  std::latch allInside(3);
  server_ = NewServer(path_, [&](Context, const Request& r) {
    ++inside;
    allInside.count_down();
    allInside.wait();  // only returns once three handlers run at the same time
    return Success(r.ID, Json::object());
  });
  ASSERT_TRUE(server_->Start().ok());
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

TEST_F(ServerTest, BadResponsesDropTheClient) {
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

TEST_F(ServerTest, LogReportsAreSentInTheBackground) {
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

}  // namespace
}  // namespace trevik::protocol

namespace trevik::protocol {
namespace {

// Servers with short limits, and a handler that shows what it was given.
class LimitsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts) {
    path_ = dir_ / "svc.sock";
    server_ = NewServer(
        path_,
        [this](Context ctx, const Request& r) {
          if (r.Action == "stubborn") {  // ignores its stop token
            inHandler_.count_down();
            while (!release_.load()) std::this_thread::sleep_for(1ms);
          }
          if (r.Action == "polite") {  // ends when the server stops
            inHandler_.count_down();
            while (!ctx.StopRequested()) std::this_thread::sleep_for(1ms);
          }
          const double left = absl::ToDoubleMilliseconds(ctx.Remaining());
          return Success(r.ID, Json{{"left_ms", left}, {"params", r.Params}});
        },
        opts);
    ASSERT_TRUE(server_->Start().ok());
  }
  void TearDown() override {
    release_ = true;
    if (server_) server_->Stop();
  }

  TempDir dir_;
  std::string path_;
  testing::LogCapture logs_;
  std::unique_ptr<Server> server_;
  std::latch inHandler_{1};
  std::atomic<bool> release_{false};
};

// A peer that sends again as soon as it has its answer keeps its worker, but not from
// another peer when that worker is the only one: the other is answered while the first is
// still going (with no turn taking, only after its last request).
TEST_F(LimitsTest, APeerThatNeverPausesDoesNotKeepTheOnlyWorkerFromAnother) {
  ServerOptions opts;
  opts.workers = 1;
  Start(opts);
  constexpr int kRequests = 20000;
  std::atomic<int> done{0};
  std::latch started{1};
  std::thread chatty([&] {
    RawConn c(path_);
    bool signalled = false;
    for (int i = 0; i < kRequests; ++i) {
      c.SendFrame(R"({"id":"a","action":"x"})");
      if (!c.ReadFrame().ok()) break;
      if (done.fetch_add(1) == 100) {
        signalled = true;
        started.count_down();
      }
    }
    if (!signalled) started.count_down();
  });
  started.wait();
  RawConn other(path_);
  auto answer = other.Call(R"({"id":"b","action":"x"})");
  const int doneThen = done.load();
  chatty.join();
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->ID, "b");
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_LT(doneThen, kRequests);
}

TEST_F(LimitsTest, AStartedFrameMustFinishInTimeButIdlePeersMayWait) {
  ServerOptions opts;
  opts.frameTimeout = absl::Milliseconds(200);
  Start(opts);
  RawConn idle(path_);
  RawConn header(path_);
  header.Send(std::string("\x00\xa0\x00\x00", 4));  // 10 MiB announced, nothing sent
  RawConn body(path_);
  body.Send(std::string("\x00\x00\x00\x40{\"id\":", 10));
  EXPECT_TRUE(header.WaitClosed(10s));
  EXPECT_TRUE(body.WaitClosed(10s));
  EXPECT_TRUE(logs_.WaitFor("[server] read error: frame not completed within 200ms", 5s));
  // The idle peer has sent nothing: no frame has started, and it is served when it asks.
  auto r = idle.Call(R"({"id":"late","action":"a"})");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ID, "late");
}

TEST_F(LimitsTest, AnAnswerThePeerDoesNotTakeIsDroppedWithTheConnection) {
  ServerOptions opts;
  opts.writeTimeout = absl::Milliseconds(200);
  Start(opts);
  // The echo of 4 MiB of params is more than the socket buffers hold: it waits for a reader.
  RawConn deaf(path_);
  deaf.SendFrame(R"({"id":"big","action":"a","params":{"s":")" + std::string(4 << 20, 'x') +
                 "\"}}");
  EXPECT_TRUE(logs_.WaitFor("[server] write error: response not read within 200ms", 10s));
  EXPECT_TRUE(ClosedAfterDraining(deaf.fd(), 10s));
  RawConn other(path_);
  EXPECT_TRUE(other.Call(R"({"id":"x","action":"a"})").ok());
}

TEST_F(LimitsTest, HandlersGetTheRequestDeadlineAndTheServerLifetime) {
  Start({});
  RawConn c(path_);
  for (auto [timeout, most] : {std::pair{1500, 1500.0}, {0, 5000.0}}) {
    std::string body = R"({"id":"t","action":"a")";
    if (timeout) body += R"(,"timeout_ms":)" + std::to_string(timeout);
    auto r = c.Call(body + "}");
    ASSERT_TRUE(r.ok()) << r.status();
    const double left = (*r->Result)["left_ms"].get<double>();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, most);
  }
  // A handler that watches its context ends when the server stops; Stop reports all done.
  RawConn busy(path_);
  busy.SendFrame(R"({"id":"p","action":"polite"})");
  inHandler_.wait();
  EXPECT_TRUE(server_->Stop());
  auto answer = busy.ReadFrame(5s);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_NE(answer->find(R"("id":"p")"), std::string::npos);
}

TEST_F(LimitsTest, StopIsBoundedByItsGraceWhenAHandlerIgnoresIt) {
  ServerOptions opts;
  opts.stopGrace = absl::Milliseconds(200);
  Start(opts);
  RawConn idle(path_);
  RawConn busy(path_);
  busy.SendFrame(R"({"id":"s","action":"stubborn"})");
  inHandler_.wait();
  EXPECT_FALSE(server_->Stop());
  EXPECT_TRUE(logs_.Has("[server] stopped with 1 requests still running"));
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  // The stuck handler finishes later on its own and its connection is closed then.
  server_.reset();
  release_ = true;
  EXPECT_TRUE(ClosedAfterDraining(busy.fd(), 10s));
}

TEST_F(LimitsTest, ClientCallsHonourTheirContext) {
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
