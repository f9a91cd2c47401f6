// The socket server over real Unix sockets: framing and its bounds, slow, silent and deaf
// peers, frames of the largest size, and stops with requests under way. Answers come from the
// handler at once, on its loop, or later from another thread, as they do in the services.
#include "internal/protocol/async_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "internal/base/log.h"
#include "tests/support/support.h"

namespace trevik::protocol {
namespace {

using namespace std::chrono_literals;
using testing::ClosedAfterDraining;
using testing::Frame;
using testing::RawConn;
using testing::TempDir;

// A server on loops of its own whose handler echoes the action and the parameters (and for
// "deadline" the time left to the request); some actions are answered later, from a thread of
// the test:
//   "later"    as soon as possible, from that thread;
//   "held"     once released (noting whether a stop was asked for meanwhile);
//   "polite"   once the server's lifetime ends;
//   "stubborn" once released, whatever the server does;
//   "fail"     at once, with an error.
class AsyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "svc.sock"; }
  void TearDown() override {
    release_ = true;
    if (server_) server_->Stop();
    absl::MutexLock lock(&mu_);
    for (auto& t : answerers_) t.join();
  }

  void Start(AsyncServerOptions opts = {}, int loops = 2) {
    if (!loops_) loops_ = std::make_unique<LoopSet>(loops);
    server_ = std::make_unique<AsyncServer>(
        path_,
        [this](base::Context ctx, Request r, Reply reply) {
          Json result{{"action", r.Action}, {"params", r.Params}};
          if (r.Action == "deadline") {
            result["left_ms"] = absl::ToDoubleMilliseconds(ctx.Remaining());
          }
          Response echo = Success(r.ID, std::move(result));
          if (r.Action == "fail") return reply.Send(Failure(r.ID, "SOME_ERROR", "it failed"));
          if (r.Action != "later" && r.Action != "held" && r.Action != "polite" &&
              r.Action != "stubborn") {
            return reply.Send(std::move(echo));
          }
          absl::MutexLock lock(&mu_);
          ++handed_;
          answerers_.emplace_back([this, ctx, action = r.Action, reply, echo]() mutable {
            while (true) {
              if (action == "later") break;
              if (action == "polite" && ctx.StopRequested()) break;
              if ((action == "held" || action == "stubborn") && release_.load()) break;
              if (action == "held" && ctx.StopRequested()) sawStop_ = true;
              std::this_thread::sleep_for(1ms);
            }
            reply.Send(std::move(echo));
          });
        },
        *loops_, std::move(opts));
    ASSERT_TRUE(server_->Start().ok());
  }

  // Waits until `n` requests went to the answering threads.
  bool WaitHanded(int n) {
    return testing::WaitUntil([&] {
      absl::MutexLock lock(&mu_);
      return handed_ >= n;
    });
  }

  TempDir dir_;
  std::string path_;
  testing::LogCapture logs_;
  std::unique_ptr<LoopSet> loops_;
  std::unique_ptr<AsyncServer> server_;
  std::atomic<bool> release_{false};
  std::atomic<bool> sawStop_{false};
  absl::Mutex mu_;
  int handed_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> answerers_ ABSL_GUARDED_BY(mu_);
};

TEST_F(AsyncServerTest, StartReplacesAStaleSocketWithMode0660) {
  testing::WriteFile(path_, "stale");
  Start();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(logs_.Has("[server] listening on " + path_));
}

TEST_F(AsyncServerTest, StartOnADirectoryFailsAndKeepsIt) {
  std::string d = dir_ / "adir";
  testing::WriteFile(d + "/keep", "x");
  LoopSet loops(1);
  AsyncServer s(
      d, [](base::Context, Request r, Reply reply) { reply.Send(Success(r.ID, {})); }, loops);
  auto st = s.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(std::string(st.message()).rfind("listen: ", 0), 0u) << st;
  EXPECT_EQ(testing::ReadFile(d + "/keep"), "x");
}

// Frames back to back are answered in order, whether the answer is sent on the loop or later
// from another thread; numbers in params arrive as doubles.
TEST_F(AsyncServerTest, AnswersRequestsInOrderAndParamsArriveAsDoubles) {
  Start();
  RawConn c(path_);
  ASSERT_TRUE(c.ok());
  c.Send(Frame(R"({"id":"1","action":"a","params":{"n":3}})") +
         Frame(R"({"id":"2","action":"later"})") + Frame(R"({"id":"3","action":"fail"})") +
         Frame(R"({"id":"4","action":"later"})") + Frame(R"({"id":"5","action":"c"})"));
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f.ok()) << f.status();
    auto r = DecodeResponse(*f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, id);
    if (std::string(id) == "1") {
      EXPECT_EQ(*f, R"({"id":"1","status":"success","result":{"action":"a","params":{"n":3}}})");
    }
    if (std::string(id) == "3") {
      EXPECT_EQ(r->Error->Code, "SOME_ERROR");
    }
  }
}

// A peer that sends the start of a frame and hangs up at once, both seen in one event, is let
// go at once: the short read of those bytes is not taken for the last news of the socket.
TEST_F(AsyncServerTest, AnEndOfStreamThatCameWithTheLastBytesIsSeen) {
  Start({}, 1);
  RawConn c(path_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Call(R"({"id":"1","action":"a"})").ok());  // accepted and watched
  // The loop is held while both arrive, so that it finds them together.
  absl::Notification held;
  loops_->at(0).Post([&] {
    held.Notify();
    std::this_thread::sleep_for(100ms);
  });
  held.WaitForNotification();
  c.Send(std::string("\x00\x00", 2));
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.WaitClosed(5s));
}

// With spinning off, loops at work always sleep for their next event, however steady the
// exchanges and however many CPUs sit idle.
TEST_F(AsyncServerTest, LoopsNeverSpinWhenSpinningIsOff) {
  AsyncServerOptions opts;
  opts.Spin = false;
  Start(opts, 1);
  RawConn c(path_);
  ASSERT_TRUE(c.ok());
  const absl::Time until = absl::Now() + absl::Milliseconds(300);
  while (absl::Now() < until) {
    c.Send(Frame(R"({"id":"1","action":"a"})"));
    ASSERT_TRUE(c.ReadFrame().ok());
  }
  EXPECT_EQ(loops_->at(0).spinNanos(), 0);
}

// However a request is cut into pieces on the socket, it is answered once, whole, and in
// order: a frame sent a byte at a time, a frame followed by the start of the next, and the
// next one's rest.
TEST_F(AsyncServerTest, FramesSplitAnyWayAreAnsweredOnceEach) {
  Start();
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

TEST_F(AsyncServerTest, DecodeErrorsKeepTheConnection) {
  Start();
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

TEST_F(AsyncServerTest, BadFramesCloseTheConnectionWithALogLine) {
  Start();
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
    SCOPED_TRACE(c.log);
    const size_t before = logs_.Lines().size();
    const size_t same = c.log.empty() ? 0 : count(c.log);
    {
      RawConn conn(path_);
      conn.Send(c.bytes);
      if (c.log.find("length") != std::string::npos) {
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

// A body of exactly 10 MiB is read; its echo would not fit a frame, so the server answers that
// instead, in a frame the client can read, and the connection goes on. The same from another
// thread.
TEST_F(AsyncServerTest, TheLargestFrameIsReadAndATooLargeAnswerReplaced) {
  Start();
  for (const char* action : {"a", "later"}) {
    SCOPED_TRACE(action);
    const std::string prefix =
        R"({"id":"big","action":")" + std::string(action) + R"(","params":{"s":")";
    const std::string suffix = "\"}}";
    const std::string s(kMaxMessageSize - prefix.size() - suffix.size(), 'x');
    const std::string body = prefix + s + suffix;
    ASSERT_EQ(body.size(), kMaxMessageSize);
    RawConn c(path_);
    // Decoding and encoding 10 MiB documents takes seconds in the sanitizer builds on a busy
    // machine; the answer is waited for longer than the usual 10 s.
    auto r = c.Call(body, 60s);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->ID, "big");
    ASSERT_TRUE(r->Error.has_value());
    EXPECT_EQ(r->Error->Code, "RESPONSE_TOO_LARGE");
    const size_t echoed =
        Encode(Success("big", Json{{"action", action}, {"params", Json{{"s", s}}}}))->size();
    EXPECT_EQ(r->Error->Message,
              "result of " + std::to_string(echoed) + " bytes exceeds the 10 MiB frame limit");
    EXPECT_TRUE(c.Call(R"({"id":"after","action":"a"})").ok());
  }
}

TEST_F(AsyncServerTest, ManyConnectionsAtOnce) {
  Start();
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

// A peer that sends again as soon as it has its answer does not keep its loop from another:
// with one loop, the other is answered while the first is still going.
TEST_F(AsyncServerTest, APeerThatNeverPausesDoesNotKeepTheOnlyLoopFromAnother) {
  Start({}, 1);
  constexpr int kRequests = 20000;
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  std::thread chatty([&] {
    RawConn c(path_);
    // Several frames in flight, so that the loop always has the next one at hand.
    const std::string burst =
        Frame(R"({"id":"a","action":"x"})") + Frame(R"({"id":"a","action":"x"})") +
        Frame(R"({"id":"a","action":"x"})") + Frame(R"({"id":"a","action":"x"})");
    for (int i = 0; i < kRequests; i += 4) {
      c.Send(burst);
      for (int k = 0; k < 4; ++k) {
        if (!c.ReadFrame().ok()) return;
        if (done.fetch_add(1) == 100) started = true;
      }
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load() || done.load() >= kRequests; }));
  RawConn other(path_);
  auto answer = other.Call(R"({"id":"b","action":"x"})");
  const int doneThen = done.load();
  chatty.join();
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->ID, "b");
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_LT(doneThen, kRequests);
}

// The time limits on a peer: a frame that has started must finish within FrameTimeout, an
// answer must be taken within WriteTimeout; either way the connection goes with a log line,
// while an idle peer may wait as long as it likes and the server serves the others.
TEST_F(AsyncServerTest, SlowSilentAndDeafPeersAreDroppedOnTime) {
  AsyncServerOptions opts;
  opts.FrameTimeout = absl::Milliseconds(200);
  opts.WriteTimeout = absl::Milliseconds(200);
  Start(opts);
  RawConn idle(path_);
  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends, then it goes quiet and reads nothing
    const char* log;
  };
  // The echo of 4 MiB of params is more than the socket buffers hold: it waits for a reader.
  const std::string big =
      Frame(R"({"id":"big","action":"a","params":{"s":")" + std::string(4 << 20, 'x') + "\"}}");
  const std::string bigLater =
      Frame(R"({"id":"big","action":"later","params":{"s":")" + std::string(4 << 20, 'x') + "\"}}");
  const char* kFrameLate = "[server] read error: frame not completed within 200ms";
  const char* kNotRead = "[server] write error: response not read within 200ms";
  for (const Case& c : {
           Case{"header announcing 10 MiB, nothing after", std::string("\x00\xa0\x00\x00", 4),
                kFrameLate},
           Case{"body begun", std::string("\x00\x00\x00\x40{\"id\":", 10), kFrameLate},
           Case{"half a header", std::string("\x00\x00", 2), kFrameLate},
           Case{"large answer never read", big, kNotRead},
           Case{"large answer from another thread never read", bigLater, kNotRead},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = logs_.Lines().size();
    RawConn peer(path_);
    peer.Send(c.bytes);
    EXPECT_TRUE(testing::WaitUntil([&] {
      const auto lines = logs_.Lines();
      for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].find(c.log) != std::string::npos) return true;
      }
      return false;
    })) << logs_.Text();
    EXPECT_TRUE(ClosedAfterDraining(peer.fd(), 10s));
    RawConn other(path_);
    EXPECT_TRUE(other.Call(R"({"id":"x","action":"a"})").ok());
  }
  // The idle peer has sent nothing: no frame has started, and it is served when it asks.
  auto r = idle.Call(R"({"id":"late","action":"a"})");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ID, "late");
}

TEST_F(AsyncServerTest, HandlersGetTheRequestDeadlineAndTheServerLifetime) {
  Start();
  RawConn c(path_);
  for (auto [timeout, most] : {std::pair{1500, 1500.0}, {0, 5000.0}}) {
    std::string body = R"({"id":"t","action":"deadline")";
    if (timeout) body += R"(,"timeout_ms":)" + std::to_string(timeout);
    auto r = c.Call(body + "}");
    ASSERT_TRUE(r.ok()) << r.status();
    const double left = (*r->Result)["left_ms"].get<double>();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, most);
  }
  EXPECT_FALSE(server_->lifetime().stop_requested());
}

// Stops with requests under way. Idle peers are closed at once; a request being handled is
// answered if it answers within the grace (the handler sees the stop meanwhile), and Stop says
// whether every one did; one that does not answer in time does not hold Stop past its grace,
// and its late answer goes nowhere.
TEST_F(AsyncServerTest, StopAnswersWhatIsUnderWayWithinItsGrace) {
  struct Case {
    const char* action;
    bool releasedDuringStop;  // the test lets the handler answer while Stop waits
    bool stopReturns;
    bool answered;
  };
  for (const Case& c : {
           Case{"held", true, true, true},
           Case{"polite", false, true, true},
           Case{"stubborn", false, false, false},
       }) {
    SCOPED_TRACE(c.action);
    release_ = false;
    sawStop_ = false;
    {
      absl::MutexLock lock(&mu_);
      handed_ = 0;
    }
    AsyncServerOptions opts;
    opts.StopGrace = c.stopReturns ? absl::Seconds(30) : absl::Milliseconds(200);
    Start(opts);
    RawConn idle(path_);
    ASSERT_TRUE(idle.Call(R"({"id":"1","action":"a"})").ok());
    RawConn busy(path_);
    busy.SendFrame(R"({"id":"slow","action":")" + std::string(c.action) + R"("})");
    ASSERT_TRUE(WaitHanded(1));
    std::atomic<bool> stopped{false};
    bool result = true;
    std::thread stopper([&] {
      result = server_->Stop();
      stopped = true;
    });
    // The stop has begun: the idle peer goes at once, whatever the busy one waits for.
    EXPECT_TRUE(idle.WaitClosed(10s));
    if (c.releasedDuringStop) {
      EXPECT_TRUE(testing::WaitUntil([&] { return sawStop_.load(); }));
      EXPECT_FALSE(stopped.load());
      release_ = true;
    }
    if (c.answered) {
      auto answer = busy.ReadFrame(10s);
      ASSERT_TRUE(answer.ok()) << answer.status();
      EXPECT_NE(answer->find("\"id\":\"slow\""), std::string::npos);
    }
    stopper.join();
    EXPECT_EQ(result, c.stopReturns);
    if (!c.stopReturns) {
      EXPECT_TRUE(logs_.Has("[server] stopped with 1 requests still running"));
      release_ = true;  // the late answer finds its connection gone
    }
    EXPECT_TRUE(ClosedAfterDraining(busy.fd(), 10s));
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
    EXPECT_TRUE(logs_.Has("[server] stopped"));
    {
      absl::MutexLock lock(&mu_);
      for (auto& t : answerers_) t.join();
      answerers_.clear();
    }
    server_.reset();
  }
}

// Bodies still arriving share the budget: while a peer holds all of it inside an incomplete
// frame, it is not read further and goes at its frame deadline; peers that have sent nothing
// are still served meanwhile, and the budget is whole again once the peer has gone.
TEST_F(AsyncServerTest, IncompleteBodiesShareTheBudget) {
  AsyncServerOptions opts;
  opts.Budget = std::make_shared<BodyBudget>(1 << 20);
  opts.FrameTimeout = absl::Seconds(1);
  Start(opts);
  // A peer announces 10 MiB and sends more of it than the whole budget, then waits.
  RawConn hog(path_);
  std::thread hogSender(
      [&] { hog.Send(std::string("\x00\xa0\x00\x00", 4) + std::string(3 << 20, 'x')); });
  ASSERT_TRUE(testing::WaitUntil([&] { return opts.Budget->Spent(); }));
  EXPECT_LE(opts.Budget->used(), opts.Budget->limit() + (64 << 10));
  // An ordinary request fits in the small first read a spent budget still allows.
  RawConn small(path_);
  auto r = small.Call(R"({"id":"s","action":"a"})");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ID, "s");
  EXPECT_TRUE(logs_.WaitFor("[server] read error: frame not completed within 1s", 60s));
  EXPECT_TRUE(ClosedAfterDraining(hog.fd(), 10s));
  hogSender.join();
  EXPECT_TRUE(testing::WaitUntil([&] { return opts.Budget->used() == 0; }));
  // Room again: a frame of most of the budget is read whole and answered.
  const std::string prefix = R"({"id":"mid","action":"a","params":{"s":")";
  RawConn next(path_);
  auto m = next.Call(prefix + std::string((900 << 10) - prefix.size() - 3, 'y') + "\"}}", 60s);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->ID, "mid");
  EXPECT_TRUE(m->ok());
}

// A peer that leaves while its connection waits for budget gives the budget back at once, not
// at its frame deadline: nothing it could still send would complete the frame.
TEST_F(AsyncServerTest, APeerThatLeavesWhileParkedGivesTheBudgetBack) {
  AsyncServerOptions opts;
  opts.Budget = std::make_shared<BodyBudget>(1 << 20);
  opts.FrameTimeout = absl::Seconds(600);
  Start(opts);
  RawConn hog(path_);
  // 10 MiB announced; as much of it as the server takes before it stops reading.
  const std::string bytes = std::string("\x00\xa0\x00\x00", 4) + std::string(3 << 20, 'x');
  size_t sent = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    while (sent < bytes.size()) {
      ssize_t r =
          ::send(hog.fd(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    return opts.Budget->Spent();
  }));
  hog.Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return opts.Budget->used() == 0; }));
  EXPECT_TRUE(logs_.WaitFor("[server] read error: unexpected EOF", 10s));
}

}  // namespace
}  // namespace trevik::protocol
