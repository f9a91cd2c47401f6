// trevik-db as a program: start-up and shutdown, health, the dispatch errors, and the per-app
// connection pool, through the real binary over its socket against the harness MariaDB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <thread>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

class DBServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shop_ = new AppDatabase("svc");
    shop_->Exec("CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (7);");
  }
  static void TearDownTestSuite() {
    delete shop_;
    shop_ = nullptr;
  }
  static AppDatabase* shop_;
};
AppDatabase* DBServiceTest::shop_ = nullptr;

TEST_F(DBServiceTest, HealthForms) {
  AppEntry broken = EntryFor("broken", *shop_);
  broken.Password = "wrong";
  DBService svc({EntryFor("shop", *shop_), broken});

  struct Case {
    const char* name;
    json params;
    json want;
  } cases[] = {
      {"no params", nullptr, {{"status", "ok"}}},
      {"reachable app", {{"app_id", "shop"}}, {{"status", "ok"}, {"app_id", "shop"}}},
      {"unknown app", {{"app_id", "nope"}}, {{"status", "ok"}}},
      {"app that cannot connect", {{"app_id", "broken"}}, {{"status", "ok"}}},
      {"app_id a number", {{"app_id", 5}}, {{"status", "ok"}}},
      {"app_id empty", {{"app_id", ""}}, {{"status", "ok"}}},
  };
  for (const auto& c : cases) {
    Answer a = svc.Call("health", c.params);
    EXPECT_TRUE(a.ok()) << c.name << ": " << a.Raw;
    EXPECT_EQ(a.result(), c.want) << c.name;
    EXPECT_EQ(a.Body["id"], "t1") << c.name;
  }
  // The exact wire form of the simplest answer.
  EXPECT_EQ(svc.Call("health", nullptr).Raw,
            R"({"id":"t1","status":"success","result":{"status":"ok"}})");
}

TEST_F(DBServiceTest, DispatchErrors) {
  DBService svc({EntryFor("shop", *shop_)});
  struct Case {
    const char* name;
    std::string action;
    json params;
    std::string code;
    std::string message;
  } cases[] = {
      {"no app_id", "query", {{"query", "SELECT 1"}}, "MISSING_APP_ID", "app_id is required"},
      {"no params", "insert", nullptr, "MISSING_APP_ID", "app_id is required"},
      {"app_id a number",
       "query",
       {{"app_id", 5}, {"query", "SELECT 1"}},
       "MISSING_APP_ID",
       "app_id is required"},
      {"app_id empty", "query", {{"app_id", ""}}, "MISSING_APP_ID", "app_id is required"},
      {"unknown app",
       "query",
       {{"app_id", "ghost"}, {"query", "SELECT 1"}},
       "DB_ERROR",
       "unknown app: ghost"},
      // The app is checked before the action.
      {"unknown action, unknown app",
       "select",
       {{"app_id", "ghost"}},
       "DB_ERROR",
       "unknown app: ghost"},
      {"unknown action",
       "select",
       {{"app_id", "shop"}},
       "UNKNOWN_ACTION",
       "unknown action: select"},
      {"actions are case-sensitive",
       "Query",
       {{"app_id", "shop"}},
       "UNKNOWN_ACTION",
       "unknown action: Query"},
      {"missing app_id before unknown action", "frobnicate", nullptr, "MISSING_APP_ID",
       "app_id is required"},
  };
  for (const auto& c : cases) {
    Answer a = svc.Call(c.action, c.params);
    EXPECT_EQ(a.Body["status"], "error") << c.name;
    EXPECT_EQ(a.code(), c.code) << c.name << ": " << a.Raw;
    EXPECT_EQ(a.message(), c.message) << c.name;
    EXPECT_EQ(a.Body["id"], "t1") << c.name;
  }
  // The unknown action for a known app connected first.
  EXPECT_EQ(svc.CountOutput("[db] connected to database for app: shop"), 1);
}

TEST_F(DBServiceTest, ConnectFailureIsReportedAndNotRemembered) {
  AppEntry entry = EntryFor("shop", *shop_);
  std::string good = entry.Password;
  entry.Password = "wrong";
  DBService svc({entry});
  Answer a = svc.Query("shop", "SELECT id FROM t");
  EXPECT_EQ(a.code(), "DB_ERROR");
  EXPECT_EQ(a.message().rfind("ping db: Access denied for user", 0), 0u) << a.message();
  // The secret never reaches the answer or the log.
  EXPECT_EQ(a.Raw.find(good), std::string::npos);
  EXPECT_EQ(svc.process().Output().find(good), std::string::npos);

  // Let the account accept the configured password: the next request tries again and succeeds
  // without a restart.
  MySQLExec("ALTER USER '" + shop_->user() + "'@'127.0.0.1' IDENTIFIED BY 'wrong';");
  Answer ok = svc.Query("shop", "SELECT id FROM t");
  MySQLExec("ALTER USER '" + shop_->user() + "'@'127.0.0.1' IDENTIFIED BY '" + good + "';");
  ASSERT_TRUE(ok.ok()) << ok.Raw;
  EXPECT_EQ(ok.result(), json::parse(R"([{"id":7}])"));
  EXPECT_EQ(svc.CountOutput("[db] connected to database for app: shop"), 1);
}

TEST_F(DBServiceTest, PasswordsWithDelimiterCharactersConnect) {
  // Characters that would split a connection text ("user:pass@tcp(host)/db?opts") are fine:
  // the settings reach the client library one by one.
  AppDatabase db("svcpw");
  const std::string password = "p@ss:w/o)rd?x&y=z#";
  MySQLExec("ALTER USER '" + db.user() + "'@'127.0.0.1' IDENTIFIED BY '" + password + "';");
  AppEntry e = EntryFor("shop", db);
  e.Password = password;
  DBService svc({e});
  Answer a = svc.Query("shop", "SELECT CURRENT_USER() AS u");
  ASSERT_TRUE(a.ok()) << a.Raw;
  EXPECT_EQ(a.result()[0]["u"], db.user() + "@127.0.0.1");
}

TEST_F(DBServiceTest, ConcurrentFirstRequestsShareOneHandle) {
  DBService svc({EntryFor("shop", *shop_)});
  constexpr int kClients = 16;
  std::latch go(kClients);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (svc.Query("shop", "SELECT id FROM t").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kClients);
  EXPECT_EQ(svc.CountOutput("[db] connected to database for app: shop"), 1);
}

// How many server connections the app's account holds, as the server sees them.
int ServerConnections(const DBService& admin, const std::string& user) {
  Answer a = admin.Query("admin",
                         "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                         "WHERE USER = ?",
                         json::array({user}));
  EXPECT_TRUE(a.ok()) << a.Raw;
  return a.ok() ? a.result()[0]["n"].get<int>() : -1;
}

TEST_F(DBServiceTest, AtMostTenOpenAndFiveIdleConnections) {
  MySQLSettings h = HarnessMySQL();
  AppEntry admin{"admin", h.Host, h.Port, h.User, h.Password, "information_schema"};
  DBService svc({EntryFor("shop", *shop_), admin});

  constexpr int kClients = 14;
  std::latch go(kClients);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      // Time enough for the ones that wait for a connection to run after the first ten.
      if (svc.Query("shop", "SELECT SLEEP(3) AS s", nullptr, 20000).ok()) ++ok;
    });
  }
  // While the statements sleep the pool is full: ten connections, the other requests wait.
  int peak = 0;
  auto end = std::chrono::steady_clock::now() + 4000ms;
  while (std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, ServerConnections(svc, shop_->user()));
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kClients);  // the waiting ones ran once a connection came back
  EXPECT_EQ(peak, 10);
  // Afterwards five stay open for reuse. The server drops a closed connection from its list
  // a moment after the client hung up, so the surplus may still show briefly.
  int after = ServerConnections(svc, shop_->user());
  for (auto until = std::chrono::steady_clock::now() + 5s;
       after > 5 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    after = ServerConnections(svc, shop_->user());
  }
  EXPECT_EQ(after, 5);
}

TEST_F(DBServiceTest, StartupAndShutdown) {
  AppDatabase other("svc2");
  DBService svc({EntryFor("shop", *shop_), EntryFor("blog", other)});
  ASSERT_TRUE(svc.process().WaitForOutput("[db] trevik-db started on " + svc.socket(), 60s));
  std::string out = svc.process().Output();
  EXPECT_NE(out.find("[db] loaded apps: [blog shop]"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(::stat(svc.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ASSERT_TRUE(svc.Query("shop", "SELECT 1 AS x").ok());
  ASSERT_TRUE(svc.Query("blog", "SELECT 1 AS x").ok());
  EXPECT_EQ(svc.process().Stop(SIGTERM), 0);

  out = svc.process().Output();
  size_t down = out.find("[db] shutting down...");
  size_t stopped = out.find("[server] stopped");
  ASSERT_NE(down, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(down, stopped);
  for (const char* app : {"shop", "blog"}) {
    size_t closed = out.find(std::string("[db] closed connection for app: ") + app);
    ASSERT_NE(closed, std::string::npos) << out;
    EXPECT_GT(closed, stopped);  // handles close after the server stopped
  }
  EXPECT_NE(::access(svc.socket().c_str(), F_OK), 0) << "socket file left behind";
  // Each line carries time of day and source position.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\d\d:\d\d:\d\d main\.cc:\d+: \[db\] shutting down\.\.\.)")))
      << out;
}

TEST_F(DBServiceTest, SIGINTStopsToo) {
  DBService svc({EntryFor("shop", *shop_)});
  EXPECT_EQ(svc.process().Stop(SIGINT), 0);
  EXPECT_NE(svc.process().Output().find("[db] shutting down..."), std::string::npos);
}

TEST(DBStartupFailure, ConfigAndSocketErrorsExitWithStatusOne) {
  TempDir dir;
  {
    // No apps directory under the configuration root.
    Process p(TREVIK_DB_BIN, {"-config", dir / "missing", "-socket", dir / "a.sock"});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Output().find("load config: read apps dir: "), std::string::npos) << p.Output();
  }
  {
    WriteFile(dir / "config/apps/x/app.yaml", "app: x\ndatabase:\n  port: \"3306\"\n");
    Process p(TREVIK_DB_BIN, {"--config=" + dir / "config", "-socket", dir / "a.sock"});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Output().find("load config: load x: "), std::string::npos) << p.Output();
  }
  {
    WriteFile(dir / "ok/apps/.keep", "");
    Process p(TREVIK_DB_BIN, {"-config", dir / "ok", "-socket", dir / "no/such/dir/db.sock"});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Output().find("start server: listen: "), std::string::npos) << p.Output();
  }
}

}  // namespace
}  // namespace trevik::testing
