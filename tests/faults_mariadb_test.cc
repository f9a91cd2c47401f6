// The database server itself killed (SIGKILL, no shutdown of its own) and started again while
// trevik-db is under load, with trevik-cron and the console on top. Requests fail with their
// codes and the client library's text while it is away, every request is answered, and
// everything works again once it is back, without restarting any program. The server is a
// private one: the harness's is shared by the tests running beside this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/admin_support.h"
#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kCron[] = R"(retry:
  max_attempts: 1
jobs:
  count:
    type: service
    service: db
    action: query
    params:
      query: SELECT COUNT(*) AS n FROM items
)";

// What the load saw, by outcome.
struct Outcomes {
  std::mutex mu;
  int ok = 0;
  std::map<std::string, int> errors;  // "CODE: message" -> count
  int unanswered = 0;
  int okTotal() {
    std::lock_guard l(mu);
    return ok;
  }
};

TEST(FaultsMariaDB, KilledAndRestartedUnderLoad) {
  PrivateMariaDB server;
  ASSERT_TRUE(server.running());
  server.Exec(
      "CREATE DATABASE shop CHARACTER SET utf8mb4;"
      "CREATE TABLE shop.items (id INT AUTO_INCREMENT PRIMARY KEY, v INT);"
      "INSERT INTO shop.items (v) VALUES (1), (2), (3);"
      "CREATE USER 'shop'@'127.0.0.1' IDENTIFIED BY 'shop-pass';"
      "GRANT ALL PRIVILEGES ON shop.* TO 'shop'@'127.0.0.1';");
  DBService db({AppEntry{"shop", "127.0.0.1", server.port(), "shop", "shop-pass", "shop"}});
  WriteFile(db.configRoot() + "/apps/shop/cron.yaml", kCron);
  TempDir dir;
  StandIn smtp(dir / "smtp.sock");
  CronService cron(db.configRoot(), {db.socket(), smtp.socketPath(), db.logsSocket(), {}});
  ConsoleOptions opts;
  opts.DBSocket = db.socket();
  opts.CronSocket = cron.socket();
  opts.LogsSocket = db.logsSocket();
  Console console(opts);
  const std::string cookie = console.Login("alice", "alice-password-1", "127.0.3.1");
  ASSERT_FALSE(cookie.empty());

  auto runCount = [&] {
    json history = cron.Call("status", {{"app_id", "shop"}, {"job", "count"}})
                       .result()
                       .value("executions", json());
    const size_t before = history.is_array() ? history.size() : 0;
    Answer t = cron.Call("trigger", {{"app_id", "shop"}, {"job", "count"}});
    EXPECT_TRUE(t.ok()) << t.Raw;
    json e = cron.WaitExecutions("shop", "count", before + 1, 30s);
    return e.size() > before ? e[0] : json();
  };
  auto pagesAnswer = [&](const char* when) {
    for (const char* page : {"/admin/", "/admin/api/services/health", "/admin/api/cron/jobs"}) {
      HttpRequest req;
      req.Target = page;
      req.From = "127.0.3.1";
      req.Headers = {{"Cookie", cookie}};
      auto res = HttpDo(console.port(), req, 20s);
      ASSERT_TRUE(res.ok()) << when << " " << page << ": " << res.status();
      EXPECT_EQ(res->Status, 200) << when << " " << page;
    }
  };
  json first = runCount();
  ASSERT_TRUE(first.value("success", false)) << first;

  // Eight clients querying without pause, each request with its own 5 s limit.
  Outcomes seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 8; t++) {
    load.emplace_back([&] {
      while (!stop) {
        RawConn conn(db.socket());
        auto a = Exchange(conn,
                          json{{"id", "l"},
                               {"action", "query"},
                               {"timeout_ms", 5000},
                               {"params",
                                {{"app_id", "shop"},
                                 {"query", "SELECT v FROM items WHERE id = ?"},
                                 {"args", json::array({1})}}}}
                              .dump(),
                          20s);
        std::lock_guard l(seen.mu);
        if (!a.ok()) {
          seen.unanswered++;
        } else if (a->ok()) {
          seen.ok++;
        } else {
          seen.errors[a->code() + ": " + a->message()]++;
        }
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return seen.okTotal() >= 100; })) << "the load never got going";

  server.Kill();
  const int okAtKill = seen.okTotal();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pagesAnswer("while the database is away");
  json away = runCount();
  EXPECT_FALSE(away.value("success", true)) << away;
  EXPECT_FALSE(away.value("error", "").empty()) << away;

  server.Start();
  // Back without restarting trevik-db: queries succeed again.
  bool recovered = false;
  for (int i = 0; i < 300 && !recovered; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recovered = db.Query("shop", "SELECT v FROM items WHERE id = 1").ok();
  }
  EXPECT_TRUE(recovered);
  const int okAtRestart = seen.okTotal();
  if (recovered) {
    EXPECT_TRUE(WaitUntil([&] { return seen.okTotal() >= okAtRestart + 100; }))
        << "the load did not come back";
  }
  stop = true;
  for (auto& t : load) t.join();

  // What the clients saw, for the log of the run.
  std::cout << "answered ok: " << seen.ok << "\n";
  for (const auto& [error, n] : seen.errors) std::cout << n << " x " << error << "\n";
  EXPECT_EQ(seen.unanswered, 0) << "requests without an answer";
  EXPECT_GT(okAtRestart, okAtKill - 1);
  ASSERT_FALSE(seen.errors.empty()) << "no request saw the database away";
  for (const auto& [error, n] : seen.errors) {
    // A code of the query action, and the client library's own words for the outage.
    EXPECT_TRUE(error.rfind("QUERY_ERROR: ", 0) == 0 || error.rfind("DB_ERROR: ", 0) == 0)
        << error << " x" << n;
    EXPECT_TRUE(error.find("Lost connection") != std::string::npos ||
                error.find("Can't connect") != std::string::npos ||
                error.find("gone away") != std::string::npos)
        << error << " x" << n;
  }
  json back = runCount();
  EXPECT_TRUE(back.value("success", false)) << back;
  pagesAnswer("once the database is back");
  EXPECT_TRUE(db.process().Running());
  EXPECT_TRUE(cron.process().Running());
  EXPECT_TRUE(console.process().Running());
}

}  // namespace
}  // namespace trevik::testing
