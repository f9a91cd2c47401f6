// SIGTERM while the service is busy: many clients in the middle of their exchanges and work
// in progress. trevik-db and trevik-cron end with status 0 within their stated bound (the
// server's 5 s grace plus the short grace of what each stops after it); trevik-admin's own
// case is in the console's tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// The stated bounds add up to under 10 s; the test allows some slack for a loaded machine.
constexpr auto kExitBound = 15s;

// Runs `call` from `clients` threads until the service stops answering; returns when at
// least `warmUp` calls succeeded, leaving the threads running.
class Load {
 public:
  Load(int clients, std::function<bool()> call) {
    for (int i = 0; i < clients; i++) {
      threads_.emplace_back([this, call] {
        while (!stop_) {
          if (call()) {
            ok_++;
          } else {
            std::this_thread::sleep_for(5ms);  // refused: the service is going
          }
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  bool WaitFor(int n, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (ok_ < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return ok_ >= n;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::vector<std::thread> threads_;
};

// Whether the exchange got any answer (errors included): the service was still there.
bool answered(const std::string& socket, const std::string& body) {
  RawConn conn(socket);
  if (!conn.ok()) return false;
  auto a = Exchange(conn, body, 20s);
  return a.ok() && a->ok();
}

TEST(FaultsSIGTERM, DatabaseServiceUnderLoad) {
  AppDatabase db("sigterm");
  db.Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 1), (2, 2);");
  DBService svc({EntryFor("app", db)});
  const std::string quick =
      json{{"id", "q"},
           {"action", "query"},
           {"params", {{"app_id", "app"}, {"query", "SELECT v FROM t WHERE id = 1"}}}}
          .dump();
  const std::string slow =
      json{{"id", "s"},
           {"action", "query"},
           {"params", {{"app_id", "app"}, {"query", "SELECT SLEEP(0.2) AS s"}}}}
          .dump();
  const std::string write =
      json{{"id", "w"},
           {"action", "update"},
           {"params",
            {{"app_id", "app"}, {"table", "t"}, {"data", {{"v", 3}}}, {"where", {{"id", 2}}}}}}
          .dump();
  Load reads(24, [&] { return answered(svc.socket(), quick); });
  Load sleeps(8, [&] { return answered(svc.socket(), slow); });
  Load writes(8, [&] { return answered(svc.socket(), write); });
  ASSERT_TRUE(reads.WaitFor(200, 60s));
  ASSERT_TRUE(sleeps.WaitFor(8, 60s));
  ASSERT_TRUE(writes.WaitFor(50, 60s));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(svc.process().pid(), SIGTERM), 0);
  EXPECT_EQ(svc.process().Wait(kExitBound), 0) << svc.process().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kExitBound);
  EXPECT_NE(svc.process().Output().find("[db] shutting down..."), std::string::npos);
}

TEST(FaultsSIGTERM, CronServiceUnderLoad) {
  TempDir dir;
  StandIn db(dir / "db.sock");
  StandIn logs(dir / "logs.sock");
  SilentPeer smtp(dir / "smtp.sock");
  const std::string root = dir / "config";
  WriteFile(root + "/apps/app/app.yaml", "app: app\n");
  // Runs that end at once, and runs that wait on a mail service that never answers.
  WriteFile(root + "/apps/app/cron.yaml", R"(retry:
  max_attempts: 1
jobs:
  quick:
    type: service
    service: db
    action: ping
  stuck:
    type: service
    service: smtp
    action: send_template
)");
  CronService cron(root, {db.socketPath(), dir / "smtp.sock", logs.socketPath(), {}});
  auto call = [&](const std::string& action, const json& params) {
    return answered(cron.socket(),
                    json{{"id", "c"}, {"action", action}, {"params", params}}.dump());
  };
  Load triggers(8, [&] { return call("trigger", {{"app_id", "app"}, {"job", "quick"}}); });
  Load readers(8, [&] { return call("status", {{"app_id", "app"}, {"limit", 100}}); });
  Load lists(4, [&] { return call("list", nullptr); });
  ASSERT_TRUE(call("trigger", {{"app_id", "app"}, {"job", "stuck"}}));
  ASSERT_TRUE(triggers.WaitFor(200, 60s));
  ASSERT_TRUE(readers.WaitFor(200, 60s));
  ASSERT_TRUE(lists.WaitFor(50, 60s));
  // The stuck run is waiting on the mail service (its connect may come late on a loaded host).
  ASSERT_TRUE(WaitUntil([&] { return smtp.accepted() > 0; }, 60s));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(cron.process().pid(), SIGTERM), 0);
  EXPECT_EQ(cron.process().Wait(kExitBound), 0) << cron.process().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kExitBound);
  EXPECT_NE(cron.process().Output().find("[cron] shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace trevik::testing
