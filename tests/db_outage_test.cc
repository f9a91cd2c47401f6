// The database going away and coming back while trevik-db runs: requests fail with their codes
// while it is away, and succeed again once it is back, without restarting the service. The app
// reaches the harness MariaDB through a relay the test cuts and restores.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// What the client library says when the database is away: a refused connect, or, when the cut
// reaches a pooled connection only after it was handed out (the kernel may deliver the close
// late on a loaded machine), the connection lost under the statement.
bool isOutageMessage(const std::string& m) {
  return m.find("Can't connect to server") != std::string::npos ||
         m.find("Lost connection") != std::string::npos ||
         m.find("server has gone away") != std::string::npos;
}

class DBOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<AppDatabase>("outage");
    db_->Exec(
        "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT);"
        "INSERT INTO t (v) VALUES (1), (2);");
    MySQLSettings h = HarnessMySQL();
    relay_ = std::make_unique<Relay>(h.Host, h.Port);
    AppEntry e = EntryFor("app", *db_);
    e.Port = relay_->port();
    // Straight to the server, to watch what the app's account is doing.
    AppEntry admin{"admin", h.Host, h.Port, h.User, h.Password, "information_schema"};
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{e, admin});
  }

  // Every kind of request, each as it answers while the database is reachable.
  void ExpectAllWork(const char* when) {
    Answer q = svc_->Query("app", "SELECT COUNT(*) AS n FROM t");
    EXPECT_TRUE(q.ok()) << when << ": " << q.Raw;
    Answer p = svc_->Query("app", "SELECT v FROM t WHERE id = ?", json::array({1}));
    EXPECT_TRUE(p.ok()) << when << ": " << p.Raw;
    EXPECT_EQ(p.result(), json::parse(R"([{"v":1}])")) << when;
    Answer ins = svc_->Call("insert", {{"app_id", "app"}, {"table", "t"}, {"data", {{"v", 3}}}});
    EXPECT_TRUE(ins.ok()) << when << ": " << ins.Raw;
    Answer h = svc_->Call("health", {{"app_id", "app"}});
    EXPECT_EQ(h.result(), (json{{"status", "ok"}, {"app_id", "app"}})) << when << ": " << h.Raw;
  }

  std::unique_ptr<AppDatabase> db_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<DBService> svc_;
};

TEST_F(DBOutageTest, FailWhileAwayRecoverWhenBack) {
  // Several rounds so that the pool holds idle connections (and prepared statements) that die
  // with the cut.
  for (int i = 0; i < 3; ++i) ExpectAllWork("before");

  relay_->Cut();
  Answer q = svc_->Query("app", "SELECT COUNT(*) AS n FROM t");
  EXPECT_EQ(q.code(), "QUERY_ERROR") << q.Raw;
  EXPECT_TRUE(isOutageMessage(q.message())) << q.message();
  Answer p = svc_->Query("app", "SELECT v FROM t WHERE id = ?", json::array({1}));
  EXPECT_EQ(p.code(), "QUERY_ERROR") << p.Raw;
  Answer ins = svc_->Call("insert", {{"app_id", "app"}, {"table", "t"}, {"data", {{"v", 4}}}});
  EXPECT_EQ(ins.code(), "INSERT_ERROR") << ins.Raw;
  Answer upd = svc_->Call(
      "update", {{"app_id", "app"}, {"table", "t"}, {"data", {{"v", 5}}}, {"where", {{"id", 1}}}});
  EXPECT_EQ(upd.code(), "UPDATE_ERROR") << upd.Raw;
  Answer h = svc_->Call("health", {{"app_id", "app"}});
  EXPECT_EQ(h.code(), "UNHEALTHY") << h.Raw;
  EXPECT_TRUE(isOutageMessage(h.message())) << h.message();
  Answer intro = svc_->Call("introspect", {{"app_id", "app"}});
  EXPECT_EQ(intro.code(), "DB_ERROR") << intro.Raw;
  EXPECT_EQ(intro.message().rfind("cannot get database name: ", 0), 0u) << intro.message();

  // Reports travel on their own, in no particular order.
  auto reports = svc_->logs()->WaitFor("log_error", 4, 60s);
  ASSERT_GE(reports.size(), 4u);
  std::set<std::string> kinds;
  for (const auto& r : reports) kinds.insert(r.Params["message"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"query_failed", "insert_failed", "update_failed"}));

  relay_->Restore();
  ExpectAllWork("after");
  EXPECT_TRUE(svc_->process().Running());
  EXPECT_EQ(svc_->CountOutput("[db] connected to database for app: app"), 1);
}

TEST_F(DBOutageTest, ConnectionLostDuringAStatement) {
  ExpectAllWork("before");
  auto slow =
      std::async(std::launch::async, [&] { return svc_->Query("app", "SELECT SLEEP(5) AS s"); });
  // Cut only once the statement runs on the server.
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    Answer a = svc_->Query(
        "admin",
        "SELECT COUNT(*) AS n FROM PROCESSLIST WHERE USER = ? AND INFO LIKE 'SELECT SLEEP%'",
        json::array({db_->user()}));
    running = a.ok() && a.result()[0]["n"] == 1;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);
  relay_->Cut();
  Answer a = slow.get();
  EXPECT_EQ(a.code(), "QUERY_ERROR") << a.Raw;
  EXPECT_NE(a.message().find("Lost connection"), std::string::npos) << a.message();
  relay_->Restore();
  ExpectAllWork("after");
}

TEST_F(DBOutageTest, FirstContactWhileAway) {
  relay_->Cut();
  Answer a = svc_->Query("app", "SELECT 1 AS x");
  EXPECT_EQ(a.code(), "DB_ERROR") << a.Raw;
  EXPECT_EQ(a.message().rfind("ping db: Can't connect to server", 0), 0u) << a.message();
  // Health of an app never reached stays plain "ok".
  EXPECT_EQ(svc_->Call("health", {{"app_id", "app"}}).result(), (json{{"status", "ok"}}));
  relay_->Restore();
  ExpectAllWork("after");
  EXPECT_EQ(svc_->CountOutput("[db] connected to database for app: app"), 1);
}

}  // namespace
}  // namespace trevik::testing
