// trevik-db under load from its own failures: every failing statement sends a report to the
// logs service, and a logs service that accepts and never answers must not make the reports
// pile up threads. The reports wait in a bounded queue (and are dropped when it is full).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(DBOverload, ReportsToASilentLogsServiceKeepThreadsBounded) {
  AppDatabase db("overload");
  DBService svc({EntryFor("app", db)}, /*withLogs=*/false);
  SilentPeer logs(svc.logsSocket());

  constexpr int kClients = 32;
  constexpr int kRequests = 150;
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  int peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, threadCount(svc.process().pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      RawConn conn(svc.socket());
      const std::string req =
          json{{"id", "o"},
               {"action", "query"},
               {"params", {{"app_id", "app"}, {"query", "SELECT * FROM missing_table"}}}}
              .dump();
      for (int i = 0; i < kRequests; ++i) {
        auto a = Exchange(conn, req, 30s);
        if (!a.ok()) break;
        if (a->code() == "QUERY_ERROR") ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();

  EXPECT_EQ(answered, kClients * kRequests);
  // The reports did go out, and hang there.
  EXPECT_TRUE(WaitUntil([&] { return logs.accepted() > 0; }, 60s));
  // One thread per report would be thousands by now.
  EXPECT_LE(peak, 100) << "threads of trevik-db at the peak";
  EXPECT_TRUE(svc.process().Running());
  ASSERT_EQ(::kill(svc.process().pid(), SIGTERM), 0);
  EXPECT_EQ(svc.process().Wait(20s), 0) << svc.process().Output();
}

}  // namespace
}  // namespace trevik::testing
