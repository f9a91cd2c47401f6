// Databases that stop answering: every wait of trevik-db on a database ends by the request's
// timeout_ms (or the connect bound for a first contact), other apps are never held up by one
// app's silent database, and SIGTERM ends the service while statements hang. The hung app
// reaches the harness MariaDB through a relay the test freezes; the harness server itself is
// never stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>
#include <vector>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

bool timedOut(const Answer& a) { return a.message().find("timed out") != std::string::npos; }

// How long a statement stopped on the server may still be listed there. The server notices a
// client gone from a SLEEP by itself only every 5 seconds into it, so a statement that leaves
// the list within this bound after its time-out was stopped, not left to find that out.
constexpr auto kStopped = 3000ms;

class DBDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hung_ = std::make_unique<AppDatabase>("hung");
    hung_->Exec(
        "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT); INSERT INTO t (v) VALUES (1);");
    other_ = std::make_unique<AppDatabase>("other");
    MySQLSettings h = HarnessMySQL();
    relay_ = std::make_unique<Relay>(h.Host, h.Port);
    AppEntry e = EntryFor("hung", *hung_);
    e.Port = relay_->port();
    // Straight to the server, to watch what the apps' accounts are doing.
    AppEntry admin{"admin", h.Host, h.Port, h.User, h.Password, "information_schema"};
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{e, EntryFor("other", *other_), admin});
  }
  void TearDown() override {
    relay_->Thaw();
    svc_.reset();
  }

  // Waits (bounded) until the relay has accepted n connections.
  bool waitAccepted(int n) {
    for (int i = 0; i < 1000 && relay_->accepted() < n; ++i) std::this_thread::sleep_for(10ms);
    return relay_->accepted() >= n;
  }

  // Waits (up to `bound`) until the server runs n SLEEP statements of the other app.
  bool waitSleeping(int n, std::chrono::milliseconds bound = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      Answer a = svc_->Query("admin",
                             "SELECT COUNT(*) AS n FROM PROCESSLIST WHERE USER = ? AND INFO LIKE "
                             "'SELECT SLEEP%'",
                             json::array({other_->user()}));
      if (a.ok() && a.result()[0]["n"] == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<AppDatabase> hung_, other_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<DBService> svc_;
};

TEST_F(DBDeadlineTest, SilentEndpointHoldsUpOnlyItsOwnApp) {
  // The relay accepts and never forwards the server's greeting.
  relay_->Freeze();
  auto first = std::async(std::launch::async,
                          [&] { return svc_->Query("hung", "SELECT 1 AS x", nullptr, 60000); });
  ASSERT_TRUE(waitAccepted(1));
  // A second first request for the same app joins the attempt in progress.
  auto joined = std::async(std::launch::async,
                           [&] { return svc_->Query("hung", "SELECT 1 AS x", nullptr, 60000); });

  // Another app is answered while both wait; so is health.
  Answer other = svc_->Query("other", "SELECT 1 AS x");
  EXPECT_TRUE(other.ok()) << other.Raw;
  EXPECT_TRUE(svc_->Call("health", {{"app_id", "other"}}).ok());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout);

  // The attempt ends at the connect bound, far before the requests' own 60 s.
  for (auto* f : {&first, &joined}) {
    Answer a = f->get();
    EXPECT_EQ(a.code(), "DB_ERROR") << a.Raw;
    EXPECT_EQ(a.message().rfind("ping db: ", 0), 0u) << a.message();
    EXPECT_TRUE(timedOut(a)) << a.message();
  }
  EXPECT_EQ(relay_->accepted(), 1);

  relay_->Thaw();
  Answer after = svc_->Query("hung", "SELECT v FROM t");
  EXPECT_TRUE(after.ok()) << after.Raw;
  EXPECT_EQ(svc_->CountOutput("[db] connected to database for app: hung"), 1);
}

TEST_F(DBDeadlineTest, EveryActionEndsAtItsTimeout) {
  // Pooled connections first, so the statements below reach a server that stopped answering.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc_->Query("hung", "SELECT v FROM t").ok());
  relay_->Freeze();

  struct Case {
    const char* action;
    json params;
    const char* code;
  } cases[] = {
      {"query", {{"query", "SELECT v FROM t"}}, "QUERY_ERROR"},
      {"query", {{"query", "SELECT v FROM t WHERE id = ?"}, {"args", {1}}}, "QUERY_ERROR"},
      {"query_one", {{"query", "SELECT v FROM t"}}, "QUERY_ERROR"},
      {"insert", {{"table", "t"}, {"data", {{"v", 2}}}}, "INSERT_ERROR"},
      {"update", {{"table", "t"}, {"data", {{"v", 3}}}, {"where", {{"id", 1}}}}, "UPDATE_ERROR"},
      {"delete", {{"table", "t"}, {"where", {{"id", 1}}}}, "DELETE_ERROR"},
      {"health", json::object(), "UNHEALTHY"},
      {"introspect", json::object(), "DB_ERROR"},
  };
  for (const auto& c : cases) {
    json params = c.params;
    params["app_id"] = "hung";
    Answer a = svc_->Call(c.action, params, 300);
    EXPECT_EQ(a.code(), c.code) << c.action << ": " << a.Raw;
    EXPECT_TRUE(timedOut(a)) << c.action << ": " << a.message();
  }
  // Meanwhile the other app is served as usual.
  EXPECT_TRUE(svc_->Query("other", "SELECT 1 AS x").ok());

  relay_->Thaw();
  Answer after = svc_->Query("hung", "SELECT v FROM t WHERE id = ?", json::array({1}));
  EXPECT_TRUE(after.ok()) << after.Raw;
  EXPECT_EQ(after.result(), json::parse(R"([{"v":1}])"));
}

TEST_F(DBDeadlineTest, WaitForAFreeConnectionEndsAtTheTimeout) {
  // Ten statements hold all of the app's connections.
  std::vector<std::future<Answer>> sleepers;
  for (int i = 0; i < 10; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] {
      return svc_->Query("other", "SELECT SLEEP(5) AS s", nullptr, 30000);
    }));
  }
  // Once the server runs all ten, a request that cannot wait long gives up.
  ASSERT_TRUE(waitSleeping(10));
  Answer waited = svc_->Query("other", "SELECT 1 AS x", nullptr, 200);
  EXPECT_EQ(waited.code(), "QUERY_ERROR") << waited.Raw;
  EXPECT_EQ(waited.message(), "timed out waiting for a database connection");
  for (auto& s : sleepers) EXPECT_TRUE(s.get().ok());
}

TEST_F(DBDeadlineTest, StatementsRunForOthersDoNotHoldAnAnswerPastItsTimeout) {
  // Nine long statements, then one that ends sooner, with a short timeout, take all ten
  // connections; then three more queue, with time to spare. The short one is sent once the nine
  // run, so opening its connection does not wait behind theirs on a loaded host: it has 2 s to
  // spare, and one queued statement run before its answer would take 3 s.
  auto query = [&](const char* sql, int64_t timeoutMs) {
    return std::async(std::launch::async,
                      [=, this] { return svc_->Query("other", sql, nullptr, timeoutMs); });
  };
  std::vector<std::future<Answer>> held, queued;
  for (int i = 0; i < 9; ++i) held.push_back(query("SELECT SLEEP(5) AS s", 30000));
  ASSERT_TRUE(waitSleeping(9));
  // Through the protocol client, which like every caller waits no longer than timeout_ms.
  auto soon = std::async(std::launch::async, [this] {
    protocol::Request req =
        protocol::NewRequest("query", {{"app_id", "other"}, {"query", "SELECT SLEEP(2) AS s"}});
    req.TimeoutMs = 4000;
    return CallOnce(svc_->socket(), req);
  });
  ASSERT_TRUE(waitSleeping(10));
  for (int i = 0; i < 3; ++i) queued.push_back(query("SELECT SLEEP(3) AS s", 30000));
  // The first connection to come free is the short one's: the queue is served on it, but not
  // on that request's time, which would run out during the first queued statement.
  absl::StatusOr<protocol::Response> answer = soon.get();
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_TRUE(answer->ok()) << (answer->Error ? answer->Error->Message : "");
  EXPECT_EQ(answer->Result, protocol::Json::parse(R"([{"s":0}])"));
  for (auto& f : queued) EXPECT_TRUE(f.get().ok());
  for (auto& f : held) EXPECT_TRUE(f.get().ok());
}

TEST_F(DBDeadlineTest, QueuedStatementsHandedAFreedConnectionAnswerAsTheirOwn) {
  // Ten statements with an argument hold all ten connections, each of which has it prepared.
  // Their answers are due before those of the statements that queue behind them, so each
  // freed connection is handed on to the next in line.
  const std::string sleep = "SELECT SLEEP(?) AS s";
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::async(std::launch::async,
                              [&] { return svc_->Query("other", sleep, json::array({1}), 4000); }));
  }
  ASSERT_TRUE(waitSleeping(10));
  struct Case {
    std::string sql;
    json args;
    int64_t timeoutMs;
    std::string code;    // empty: answered with `result`
    std::string result;  // or the error message holds this
  };
  const std::vector<Case> cases = {
      {sleep, json::array({0}), 30000, "", R"([{"s":0}])"},
      {"SELECT ? + 1 AS x, ? AS t", json::array({41, "a"}), 30000, "", R"([{"t":"a","x":42}])"},
      {"SELECT 7 AS x", nullptr, 30000, "", R"([{"x":7}])"},
      {"SELECT nope FROM missing", nullptr, 30000, "QUERY_ERROR", "doesn't exist"},
      // Still running on the server when its time is up, 5.5 s into its sleep.
      {sleep, json::array({30}), 6500, "QUERY_ERROR", "timed out"},
  };
  std::vector<std::future<Answer>> queued;
  for (const Case& c : cases) {
    queued.push_back(std::async(std::launch::async,
                                [&] { return svc_->Query("other", c.sql, c.args, c.timeoutMs); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Answer a = queued[i].get();
    if (cases[i].code.empty()) {
      EXPECT_TRUE(a.ok()) << cases[i].sql << ": " << a.Raw;
      EXPECT_EQ(a.result(), json::parse(cases[i].result)) << cases[i].sql;
    } else {
      EXPECT_EQ(a.code(), cases[i].code) << cases[i].sql << ": " << a.Raw;
      EXPECT_NE(a.message().find(cases[i].result), std::string::npos) << a.Raw;
    }
  }
  for (auto& f : held) EXPECT_TRUE(f.get().ok());
  // The statement that ran out of time was stopped on the server too.
  EXPECT_TRUE(waitSleeping(0, kStopped));
  // The connections handed on serve the next statements, with and without arguments.
  std::vector<std::future<Answer>> after;
  for (int i = 0; i < 12; ++i) {
    after.push_back(std::async(std::launch::async, [&, i] {
      return svc_->Query("other", sleep, json::array({i % 2 == 0 ? 0 : 0.2}), 30000);
    }));
  }
  for (auto& f : after) EXPECT_EQ(f.get().result(), json::parse(R"([{"s":0}])"));
}

TEST_F(DBDeadlineTest, AStatementPastItsTimeoutIsStoppedOnTheServer) {
  struct Case {
    const char* sql;
    json args;
  };
  const std::vector<Case> cases = {
      {"SELECT SLEEP(30) AS s", nullptr},
      {"SELECT SLEEP(?) AS s", json::array({30})},
  };
  for (const Case& c : cases) {
    Answer a = svc_->Query("other", c.sql, c.args, 500);
    EXPECT_EQ(a.code(), "QUERY_ERROR") << a.Raw;
    EXPECT_TRUE(timedOut(a)) << a.Raw;
    // Gone from the server's process list, not left to sleep out its 30 seconds.
    EXPECT_TRUE(waitSleeping(0, kStopped)) << c.sql;
    Answer next = svc_->Query("other", "SELECT ? AS x", json::array({5}));
    EXPECT_EQ(next.result(), json::parse(R"([{"x":5}])")) << next.Raw;
  }
}

TEST_F(DBDeadlineTest, SIGTERMEndsTheServiceWhileStatementsHang) {
  // Three statements at once leave three pooled connections.
  std::vector<std::future<Answer>> warm;
  for (int i = 0; i < 3; ++i) {
    warm.push_back(std::async(std::launch::async,
                              [&] { return svc_->Query("hung", "SELECT SLEEP(0.3) AS s"); }));
  }
  for (auto& w : warm) ASSERT_TRUE(w.get().ok());
  relay_->Freeze();
  // Statements that would wait ten minutes for the frozen server.
  std::vector<std::future<Answer>> hanging;
  // Whatever fails below, the statements end before their futures are waited for.
  struct Release {
    Relay& relay;
    Process& proc;
    ~Release() {
      relay.Thaw();
      if (proc.Running()) ::kill(proc.pid(), SIGKILL);
    }
  } release{*relay_, svc_->process()};
  for (int i = 0; i < 3; ++i) {
    hanging.push_back(std::async(std::launch::async, [&] {
      return svc_->Query("hung", "SELECT v FROM t", nullptr, 600000);
    }));
  }
  for (int i = 0; i < 1000 && relay_->stalled() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay_->stalled(), 3);
  ASSERT_EQ(::kill(svc_->process().pid(), SIGTERM), 0);
  EXPECT_EQ(svc_->process().Wait(15s), 0) << svc_->process().Output();
  // They were answered before the service went.
  for (auto& h : hanging) {
    Answer a = h.get();
    EXPECT_EQ(a.code(), "QUERY_ERROR") << a.Raw;
    EXPECT_NE(a.message().find("cancelled"), std::string::npos) << a.message();
  }
  EXPECT_EQ(svc_->CountOutput("[db] closed connection for app: hung"), 1);
}

}  // namespace
}  // namespace trevik::testing
