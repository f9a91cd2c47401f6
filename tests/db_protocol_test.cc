// The real trevik-db over its real socket, fed bad frames, idle peers, vanishing peers,
// thousands of connections, deep documents, frames that never finish and peers that never
// read: it must answer what it should, keep serving everybody else with a small fixed number
// of threads and bounded memory, and stop promptly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/support.h"

namespace trevik {
namespace {

using namespace std::chrono_literals;
using testing::ClosedAfterDraining;
using testing::Frame;
using testing::Process;
using testing::ProcStatusField;
using testing::RawConn;
using testing::TempDir;

int threadsOf(pid_t pid) { return static_cast<int>(ProcStatusField(pid, "Threads:")); }

// Sends what the socket takes now without blocking; the number of bytes taken.
size_t sendSome(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  return off;
}

// Waits until the process runs at most `n` threads; returns the last count seen.
int waitThreadsAtMost(pid_t pid, int n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int t = threadsOf(pid);
  while (t > n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    t = threadsOf(pid);
  }
  return t;
}

class DBProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of every connection are counted here and in the service: room for thousands.
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 10000);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    testing::WriteFile(dir_ / "config/apps/.keep", "");
    sock_ = dir_ / "db.sock";
    // A stale socket file from an earlier run is replaced.
    testing::WriteFile(sock_, "stale");
    db_ = std::make_unique<Process>(
        TREVIK_DB_BIN,
        std::vector<std::string>{"-socket", sock_, "-config", dir_ / "config", "-logs-socket",
                                 dir_ / "logs.sock", "-frame-timeout", "1s"});
    ASSERT_TRUE(db_->WaitForOutput("trevik-db started on " + sock_, 20s)) << db_->Output();
  }
  void TearDown() override {
    if (db_->Running()) db_->Stop(SIGTERM);
  }
  std::string health(RawConn& c) {
    auto r = c.Call(R"({"id":"h","action":"health"})");
    return r.ok() ? *protocol::Encode(*r) : std::string(r.status().message());
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<Process> db_;
};

TEST_F(DBProtocolTest, SocketModeAndHealth) {
  struct stat st;
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  RawConn c(sock_);
  EXPECT_EQ(health(c), R"({"id":"h","status":"success","result":{"status":"ok"}})");
}

TEST_F(DBProtocolTest, BadInputGetsItsAnswerAndNothingElseBreaks) {
  RawConn steady(sock_);  // a bystander that must be served throughout
  ASSERT_TRUE(steady.ok());
  struct Case {
    std::string bytes;
    bool answered;  // a DECODE_ERROR answer, the connection staying open
    std::string log;
  } cases[] = {
      {Frame("{not json"), true, ""},
      {Frame(R"({"id":"a","action":"health","timeout_ms":1.5})"), true, ""},
      {Frame(R"({"id":"a","action":"health","params":5})"), true, ""},
      {Frame(R"({"id":"a","action":"health"}garbage)"), true, ""},
      {Frame("{\"id\":\"\xff\",\"action\":7}"), true, ""},
      {std::string("\0\0\0\0", 4), false, "[server] read error: invalid message length: 0"},
      {std::string("\xff\xff\xff\xff", 4), false,
       "[server] read error: invalid message length: 4294967295"},
      {std::string("\0\0", 2), false, "[server] read error: unexpected EOF"},
      {std::string("\0\0\0\x10{\"id\":", 10), false, "[server] read error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    RawConn conn(sock_);
    conn.Send(c.bytes);
    if (c.answered) {
      auto f = conn.ReadFrame(5s);
      ASSERT_TRUE(f.ok()) << f.status();
      auto r = protocol::DecodeResponse(*f);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->ID, "");
      EXPECT_EQ(r->Error->Code, "DECODE_ERROR");
      EXPECT_NE(health(conn).find(R"("status":"success")"), std::string::npos);
    } else {
      ::shutdown(conn.fd(), SHUT_WR);
      EXPECT_TRUE(conn.WaitClosed(5s));
      EXPECT_TRUE(db_->WaitForOutput(c.log, 60s)) << c.log;
    }
    EXPECT_NE(health(steady).find(R"("status":"success")"), std::string::npos);
  }
  EXPECT_TRUE(db_->Running());
}

TEST_F(DBProtocolTest, ThousandsOfConnectionsAndNoLeakedTasks) {
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int n = std::min<int>(3000, static_cast<int>(lim.rlim_cur) - 200);
  const int baseline = threadsOf(db_->pid());
  {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(sock_));
      ASSERT_TRUE(conns.back()->ok()) << i;
    }
    for (auto& c : conns) c->SendFrame(R"({"id":"x","action":"health"})");
    for (auto& c : conns) ASSERT_TRUE(c->ReadFrame(20s).ok());
    // Every connection has been served and stays open, idle: none holds a thread.
    EXPECT_LE(threadsOf(db_->pid()), baseline + 2);
    // Some vanish mid-exchange: a request sent and the connection gone before the answer,
    // or half a frame sent.
    for (int i = 0; i < n; i += 3) {
      conns[i]->SendFrame(R"({"id":"gone","action":"health"})");
      conns[i]->Close();
    }
    for (int i = 1; i < n; i += 3) {
      conns[i]->Send(std::string("\0\0\0\x20{\"id\"", 9));
      conns[i]->Close();
    }
  }
  // Every connection task ends once its peer is gone.
  EXPECT_LE(waitThreadsAtMost(db_->pid(), baseline, 20s), baseline);
  RawConn fresh(sock_);
  EXPECT_NE(health(fresh).find(R"("status":"success")"), std::string::npos);
}

TEST_F(DBProtocolTest, DeepNestingIsADecodeErrorAndTheServiceGoesOn) {
  RawConn conn(sock_);
  // 150,000 nested arrays in a 300 KB frame, then nesting just inside the bound.
  const int deep = 150000;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto a = Exchange(conn, R"({"id":"d","action":"health","params":{"p":)" + nested(deep) + "}}");
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->code(), "DECODE_ERROR");
  EXPECT_EQ(a->message(), "json: nesting deeper than 512 levels");
  // The document and params take two levels: 510 arrays inside are accepted.
  auto fits = Exchange(conn, R"({"id":"d","action":"health","params":{"p":)" + nested(510) + "}}");
  ASSERT_TRUE(fits.ok()) << fits.status();
  EXPECT_TRUE(fits->ok()) << fits->Raw;
  auto over = Exchange(conn, R"({"id":"d","action":"health","params":{"p":)" + nested(511) + "}}");
  ASSERT_TRUE(over.ok()) << over.status();
  EXPECT_EQ(over->code(), "DECODE_ERROR");
  // Objects count alike, and so does depth outside params.
  std::string objects;
  for (int i = 0; i < deep; ++i) objects += R"({"k":)";
  objects += "1" + std::string(deep, '}');
  auto o = Exchange(conn, R"({"id":"d","action":"health","x":)" + objects + "}");
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->code(), "DECODE_ERROR");
  EXPECT_NE(health(conn).find(R"("status":"success")"), std::string::npos);
  EXPECT_TRUE(db_->Running());
}

TEST_F(DBProtocolTest, AnnouncedFramesReserveNothingAndMustFinishInTime) {
  RawConn bystander(sock_);
  ASSERT_NE(health(bystander).find("success"), std::string::npos);
  const long rssBefore = ProcStatusField(db_->pid(), "VmRSS:");
  // Each announces the largest frame, sends a few bytes of it and falls silent.
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kPeers; ++i) {
    slow.push_back(std::make_unique<RawConn>(sock_));
    slow.back()->Send(std::string("\x00\xa0\x00\x00{\"id\":", 10));
  }
  // Served meanwhile, and what the silent peers hold is what they sent, not what they
  // announced (40 x 10 MiB if it were reserved).
  EXPECT_NE(health(bystander).find("success"), std::string::npos);
  const long rssDuring = ProcStatusField(db_->pid(), "VmRSS:");
  EXPECT_LT(rssDuring - rssBefore, 40 * 1024) << rssBefore << " -> " << rssDuring << " KiB";
  // The frame limit of this service is 1 s: each is closed with a line saying why.
  for (auto& c : slow) EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(db_->WaitForOutput("[server] read error: frame not completed within 1s", 60s));
  // A frame that arrives slowly but whole within the limit is answered.
  RawConn trickle(sock_);
  const std::string frame = Frame(R"({"id":"slow","action":"health"})");
  for (char ch : frame) {
    trickle.Send(std::string(1, ch));
    std::this_thread::sleep_for(10ms);
  }
  auto answer = trickle.ReadFrame(5s);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_NE(answer->find(R"("id":"slow")"), std::string::npos);
  EXPECT_NE(health(bystander).find("success"), std::string::npos);
}

TEST_F(DBProtocolTest, PeersThatNeverReadHoldNeitherTheServiceNorItsExit) {
  // Requests whose answers (an unknown action, echoed) are 1 MiB each, sent back to back by
  // peers that never read: the answers back up on each connection.
  const std::string action(1 << 20, 'a');
  const std::string request = Frame(R"({"id":"r","action":")" + action + R"("})");
  std::vector<std::unique_ptr<RawConn>> deaf;
  for (int i = 0; i < 20; ++i) {
    deaf.push_back(std::make_unique<RawConn>(sock_));
    for (int k = 0; k < 4; ++k) sendSome(deaf.back()->fd(), request);
  }
  const long threads = threadsOf(db_->pid());
  RawConn other(sock_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_NE(health(other).find("success"), std::string::npos) << i;
  }
  EXPECT_EQ(threadsOf(db_->pid()), threads);
  ::kill(db_->pid(), SIGTERM);
  EXPECT_EQ(db_->Wait(15s), 0) << "no exit within 15 s of SIGTERM";
  for (auto& c : deaf) EXPECT_TRUE(ClosedAfterDraining(c->fd(), 5s));
}

TEST_F(DBProtocolTest, StopsPromptlyWithIdleAndSilentPeers) {
  RawConn silent(sock_);  // connects and never sends
  RawConn idle(sock_);
  ASSERT_NE(health(idle).find("success"), std::string::npos);
  RawConn partial(sock_);
  partial.Send(std::string("\0\0", 2));  // half a header, then nothing
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db_->Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  EXPECT_TRUE(silent.WaitClosed(1s));
  EXPECT_TRUE(idle.WaitClosed(1s));
  std::string out = db_->Output();
  EXPECT_NE(out.find("[db] shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("[server] stopped"), std::string::npos) << out;
}

}  // namespace
}  // namespace trevik
