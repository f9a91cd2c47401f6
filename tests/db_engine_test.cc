// The edges of trevik-db's statement engine, against the real program and the harness MariaDB:
// a result that stalls half-way, deadlines that pass while a statement connects, while it
// fetches and while its kill does, a client that leaves while its statement runs, the per-app
// queue bound, and one app's silent database or long statements never holding up another app
// or `health`. The apps whose database must stop answering reach it through a relay the test
// freezes; the harness server itself is never stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

bool has(const Answer& a, const std::string& text) {
  return a.message().find(text) != std::string::npos;
}

std::string queryBody(const std::string& app, const std::string& sql, int64_t timeoutMs) {
  return json{{"id", "e"},
              {"action", "query"},
              {"timeout_ms", timeoutMs},
              {"params", {{"app_id", app}, {"query", sql}}}}
      .dump();
}

class DBEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    hung_ = std::make_unique<AppDatabase>("ehung");
    other_ = std::make_unique<AppDatabase>("eother");
    MySQLSettings h = HarnessMySQL();
    relay_ = std::make_unique<Relay>(h.Host, h.Port);
    AppEntry e = EntryFor("hung", *hung_);
    e.Port = relay_->port();
    AppEntry admin{"admin", h.Host, h.Port, h.User, h.Password, "information_schema"};
    svc_ = std::make_unique<DBService>(
        std::vector<AppEntry>{e, EntryFor("other", *other_), EntryFor("sleepy", *other_), admin});
  }
  void TearDown() override {
    relay_->Thaw();
    svc_.reset();
  }

  // Statements of `user` the server runs now whose text starts with `prefix`.
  int64_t running(const std::string& user, const std::string& prefix) {
    Answer a =
        svc_->Query("admin", "SELECT COUNT(*) AS n FROM PROCESSLIST WHERE USER = ? AND INFO LIKE ?",
                    json::array({user, prefix + "%"}));
    return a.ok() ? a.result()[0]["n"].get<int64_t>() : -1;
  }

  // n statements at once on the hung app, so that its pool holds n open connections (tried
  // again should a loaded machine let some run after others ended).
  void warm(int n) {
    for (int round = 0; round < 5 && relay_->accepted() < n; ++round) {
      std::vector<std::future<Answer>> f;
      for (int i = 0; i < n; ++i) {
        f.push_back(std::async(std::launch::async, [&] {
          return svc_->Query("hung", "SELECT SLEEP(1) AS s", nullptr, 20000);
        }));
      }
      for (auto& x : f) ASSERT_TRUE(x.get().ok());
    }
    ASSERT_EQ(relay_->accepted(), n);
  }

  std::unique_ptr<AppDatabase> hung_, other_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<DBService> svc_;
};

TEST_F(DBEngineTest, DeadlinesEndTheStatementWhereverItIs) {
  // Half a result: the first rows come (each larger than the server's network buffer, so
  // they are sent at once), then the server sleeps in the third row.
  const std::string stalling =
      "SELECT seq, REPEAT('x', 100000) AS pad, SLEEP(IF(seq = 3, 30, 0)) AS s FROM seq_1_to_5";
  Answer a = svc_->Query("other", stalling, nullptr, 1000);
  EXPECT_EQ(a.code(), "QUERY_ERROR") << a.Raw;
  EXPECT_TRUE(has(a, "statement timed out after")) << a.Raw;
  // Stopped on the server, not left to sleep out its 30 seconds.
  EXPECT_TRUE(WaitUntil([&] { return running(other_->user(), "SELECT seq, REPEAT") == 0; }, 10s));
  EXPECT_EQ(svc_->Query("other", "SELECT 2 AS x").result(), json::parse(R"([{"x":2}])"));

  // With one pooled connection and the database silent: one statement takes the pooled
  // connection and waits for its answer, the other waits for a new connection's greeting.
  warm(1);
  relay_->Freeze();
  auto q1 = std::async(std::launch::async,
                       [&] { return svc_->Query("hung", "SELECT 1 AS x", nullptr, 800); });
  auto q2 = std::async(std::launch::async,
                       [&] { return svc_->Query("hung", "SELECT 1 AS x", nullptr, 800); });
  Answer a1 = q1.get(), a2 = q2.get();
  for (const Answer* x : {&a1, &a2}) EXPECT_EQ(x->code(), "QUERY_ERROR") << x->Raw;
  EXPECT_TRUE((has(a1, "statement timed out") && has(a2, "connect timed out")) ||
              (has(a2, "statement timed out") && has(a1, "connect timed out")))
      << a1.Raw << "\n"
      << a2.Raw;

  // The first statement's kill goes through the silent relay too, and runs out of its own
  // time: that is said once, and sets off no kill of the kill.
  const std::string cannotStop = "could not stop a timed-out statement on the server";
  EXPECT_TRUE(svc_->process().WaitForOutput(cannotStop, 20s)) << svc_->process().Output();
  EXPECT_TRUE(has(svc_->Query("hung", "SELECT 1 AS x", nullptr, 300), "timed out"));
  relay_->Thaw();
  EXPECT_TRUE(WaitUntil([&] { return svc_->Query("hung", "SELECT 1 AS x").ok(); }, 20s));
  EXPECT_EQ(svc_->CountOutput(cannotStop), 1) << svc_->process().Output();
}

TEST_F(DBEngineTest, AClientThatLeavesDoesNotCostItsConnection) {
  {
    RawConn c(svc_->socket());
    c.SendFrame(queryBody("other", "SELECT SLEEP(1) AS gone", 10000));
    ASSERT_TRUE(
        WaitUntil([&] { return running(other_->user(), "SELECT SLEEP(1) AS gone") == 1; }, 10s));
  }  // closed while the statement runs
  // The statement ends on its own; its connection goes back to the pool and serves others.
  EXPECT_TRUE(
      WaitUntil([&] { return running(other_->user(), "SELECT SLEEP(1) AS gone") == 0; }, 20s));
  std::vector<std::future<Answer>> f;
  for (int i = 0; i < 20; ++i) {
    f.push_back(std::async(std::launch::async, [&, i] {
      return svc_->Query("other", "SELECT ? AS i", json::array({i}));
    }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f[i].get().result()[0]["i"], i);
  EXPECT_TRUE(svc_->process().Running());
}

// Sends `body` on `n` new connections without waiting for the answers.
std::vector<std::unique_ptr<RawConn>> sendOnMany(const std::string& socket, const std::string& body,
                                                 int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(socket));
    conns.back()->SendFrame(body);
  }
  return conns;
}

// The answers that came on `conns` within `limit`, as a count per message.
std::map<std::string, int> answersWithin(std::vector<std::unique_ptr<RawConn>>& conns,
                                         std::chrono::milliseconds limit, std::vector<bool>* got) {
  std::map<std::string, int> seen;
  got->assign(conns.size(), false);
  const auto end = std::chrono::steady_clock::now() + limit;
  // At least one look, even with no time to wait.
  for (bool first = true; first || std::chrono::steady_clock::now() < end; first = false) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if ((*got)[i]) continue;
      fds.push_back({conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      auto frame = conns[which[k]]->ReadFrame(5s);
      (*got)[which[k]] = true;
      if (!frame.ok()) {
        ++seen["(no frame) " + frame.status().ToString()];
        continue;
      }
      json body = json::parse(*frame);
      ++seen[body.contains("error") ? body["error"]["code"].get<std::string>() + ": " +
                                          body["error"]["message"].get<std::string>()
                                    : "success"];
    }
  }
  return seen;
}

// With more clients than the app's ten connections, each connection goes from one queued
// statement to the next, following them from loop to loop where the pool's connections crowd
// on one: every answer still reaches the client that asked.
TEST_F(DBEngineTest, StatementsQueuedBackToBackAnswerTheirOwnClients) {
  constexpr int kClients = 32, kEach = 60;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      int wrong = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string mine = absl::StrCat("client ", c, " call ", i);
        Answer a = svc_->Query("other", "SELECT ? AS s", json::array({mine}), 20000);
        if (!a.ok() || a.result().size() != 1 || a.result()[0]["s"] != mine) ++wrong;
      }
      return wrong;
    }));
  }
  int wrong = 0;
  for (auto& f : clients) wrong += f.get();
  EXPECT_EQ(wrong, 0);
}

TEST_F(DBEngineTest, WhatOneAppQueuesIsBounded) {
  warm(10);
  relay_->Freeze();
  // Ten statements hang on the ten connections, 1,024 queue behind them, the rest are refused
  // at once.
  constexpr int kSent = 10 + 1024 + 40;
  auto conns = sendOnMany(svc_->socket(), queryBody("hung", "SELECT 1 AS x", 120000), kSent);
  std::vector<bool> got;
  auto seen = answersWithin(conns, 20s, &got);
  EXPECT_EQ(
      seen,
      (std::map<std::string, int>{{"QUERY_ERROR: too many queued statements for app hung", 40}}));
  // Meanwhile another app is served.
  EXPECT_TRUE(svc_->Query("other", "SELECT 1 AS x").ok());
  // Once the database answers again, every statement that waited is answered.
  relay_->Thaw();
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!got[i]) waiting.push_back(std::move(conns[i]));
  }
  seen = answersWithin(waiting, 60s, &got);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"success", 1034}}));
}

TEST_F(DBEngineTest, OneAppsTroublesHoldUpNeitherAnotherAppNorHealth) {
  warm(10);
  relay_->Freeze();
  // 200 requests on the silent database (ten on its connections, the rest queued), and 100
  // long statements on another app (ten running, the rest queued).
  auto silent = sendOnMany(svc_->socket(), queryBody("hung", "SELECT 1 AS x", 120000), 200);
  auto sleeping =
      sendOnMany(svc_->socket(), queryBody("sleepy", "SELECT SLEEP(6) AS s", 120000), 100);
  ASSERT_TRUE(WaitUntil([&] { return running(other_->user(), "SELECT SLEEP(6)") == 10; }, 30s));

  // A third app and health answer while all of those wait. No time is asserted, only the
  // order: these come back while not one of the 300 has been answered.
  for (int i = 0; i < 5; ++i) {
    Answer q = svc_->Query("other", "SELECT ? AS i", json::array({i}));
    EXPECT_EQ(q.result(), json::parse(absl::StrCat(R"([{"i":)", i, "}]"))) << q.Raw;
    EXPECT_EQ(svc_->Call("health", nullptr).result(), (json{{"status", "ok"}}));
    EXPECT_TRUE(svc_->Call("health", {{"app_id", "other"}}).ok());
  }
  std::vector<bool> got;
  EXPECT_TRUE(answersWithin(silent, 0ms, &got).empty());
  EXPECT_TRUE(answersWithin(sleeping, 0ms, &got).empty());

  relay_->Thaw();
  auto seen = answersWithin(silent, 60s, &got);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"success", 200}}));
  // The long statements are cut short by the stop, and answered before the service goes.
  ASSERT_EQ(::kill(svc_->process().pid(), SIGTERM), 0);
  seen = answersWithin(sleeping, 30s, &got);
  int answered = 0;
  for (const auto& [m, n] : seen) answered += n;
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(svc_->process().Wait(30s), 0) << svc_->process().Output();
}

}  // namespace
}  // namespace trevik::testing
