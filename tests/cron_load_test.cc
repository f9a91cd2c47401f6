// The real trevik-cron under load and hostile input: ten thousand jobs due every minute against
// an endpoint that accepts and never answers, a job whose attempts outnumber the history's
// bound, and a cron.yaml whose aliases expand without end next to an app that must still load.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/cron_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

void addApp(const std::string& root, const std::string& app, const std::string& cron) {
  WriteFile(root + "/apps/" + app + "/app.yaml", "app: " + app + "\n");
  WriteFile(root + "/apps/" + app + "/cron.yaml", cron);
}

// The number of threads of a process, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A TCP endpoint that accepts every connection and never sends a byte.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4096) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentEndpoint() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(CronLoadTest, TenThousandDueJobsAgainstAHangingEndpoint) {
  TempDir dir;
  const std::string root = dir / "config";
  SilentEndpoint silent;
  StandIn logs(dir / "logs.sock");
  constexpr int kApps = 10, kJobsPerApp = 1000;
  for (int a = 0; a < kApps; ++a) {
    std::string cron = "retry:\n  max_attempts: 3\n  delay: 1m\njobs:\n";
    for (int j = 0; j < kJobsPerApp; ++j) {
      cron += "  j" + std::to_string(j) +
              ": {schedule: \"* * * * *\", type: http, enabled: true, url: " + silent.URL() + "}\n";
    }
    addApp(root, "app" + std::to_string(a), cron);
  }
  CronService cron(root, {"", "", logs.socketPath(), {}});
  Process& p = cron.process();
  ASSERT_TRUE(p.WaitForOutput("[cron] trevik-cron started on", std::chrono::seconds(60)))
      << p.Output();
  // Its threads before any run: the server's and the run slots' are started with it.
  const int idle = threadsOf(p.pid());

  // The first scan after the next whole minute makes all ten thousand due (at most 90 s).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (silent.accepted() < 32 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(silent.accepted(), 32u) << p.Output();

  // Every worker hangs in a transfer and the rest of the due runs wait: the threads stay a
  // small fixed set, the ones it started with and a few that come and go (a sanitizer's, a
  // transfer's resolver), where one per run would be ten thousand; and requests are answered.
  int most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, threadsOf(p.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(idle, 0);
  EXPECT_LE(most, idle + 64) << "threads of trevik-cron, " << idle << " before any run";
  EXPECT_EQ(cron.Call("health").Raw, R"({"id":"t1","status":"success","result":{"status":"ok"}})");
  CronAnswer list = cron.Call("list");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.result()["jobs"].size(), size_t{kApps * kJobsPerApp});
  CronAnswer status = cron.Call("status", {{"limit", 1e18}});
  ASSERT_TRUE(status.ok()) << status.Raw.substr(0, 200);
  EXPECT_TRUE(cron.Call("trigger", {{"app_id", "app3"}, {"job", "j7"}}).ok());
  // No more connections than workers were ever opened to the endpoint at once.
  EXPECT_LE(silent.accepted(), 64u);

  // Shutdown does not wait out the hanging transfers.
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Output().substr(0, 2000);
  EXPECT_THAT(p.Output(), HasSubstr("[cron] shutting down..."));
}

// One app's jobs hang and outnumber the slots many times over, every minute; another app's job
// due every minute still runs at each of its minutes instead of waiting behind them.
TEST(CronLoadTest, AnAppFloodingTheSlotsLeavesAnotherAppsJobOnTime) {
  TempDir dir;
  const std::string root = dir / "config";
  SilentEndpoint silent;
  StandIn db(dir / "db.sock");
  // "aaa" comes first in every order by name, so it would be first in a shared line.
  std::string flood = "retry:\n  max_attempts: 1\njobs:\n";
  for (int j = 0; j < 1000; ++j) {
    flood += "  j" + std::to_string(j) +
             ": {schedule: \"* * * * *\", type: http, enabled: true, url: " + silent.URL() + "}\n";
  }
  addApp(root, "aaa", flood);
  addApp(root, "zzz",
         "retry:\n  max_attempts: 1\njobs:\n  tick: {schedule: \"* * * * *\", type: service, "
         "enabled: true, service: db, action: tick}\n");
  CronService cron(root, {db.socketPath(), "", "", {}});
  Process& p = cron.process();
  ASSERT_TRUE(p.WaitForOutput("[cron] trevik-cron started on", std::chrono::seconds(60)))
      << p.Output();

  // The first due minute fills the slots with hanging attempts; the job of "zzz" runs at that
  // minute and again at the next one, while the flood still holds the other slots (each hanging
  // attempt lasts 30 s, and a thousand wait behind them).
  std::vector<protocol::Request> ticks = db.WaitFor("tick", 1, std::chrono::seconds(150));
  ASSERT_GE(ticks.size(), 1u) << "no run of zzz/tick at its first minute";
  auto waitAccepted = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (silent.accepted() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return silent.accepted();
  };
  EXPECT_GE(waitAccepted(31), 31u) << "the flood holds the slots";
  ticks = db.WaitFor("tick", 2, std::chrono::seconds(100));
  EXPECT_GE(ticks.size(), 2u) << "no run of zzz/tick at its second minute";
  EXPECT_GE(waitAccepted(62), 62u) << "the flood held the slots through the minute";
  // Both runs recorded as successes (the record follows the call's answer).
  CronAnswer status;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    status = cron.Call("status", {{"app_id", "zzz"}, {"limit", 10}});
    if (status.ok() && status.result()["executions"].size() >= 2) break;
  }
  ASSERT_TRUE(status.ok()) << status.Raw;
  ASSERT_GE(status.result()["executions"].size(), 2u) << status.Raw;
  const json executions = status.result()["executions"];
  for (const json& e : executions) EXPECT_EQ(e["success"], true) << e;
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Output().substr(0, 2000);
}

TEST(CronLoadTest, HistoryKeepsTheNewestHundredRecordsOfAJob) {
  TempDir dir;
  const std::string root = dir / "config";
  // An unknown type fails at once: 150 attempts with no pause make 150 records.
  addApp(root, "app",
         "retry:\n  max_attempts: 150\n  delay: 0s\njobs:\n  j: {type: ftp}\n  k: {type: ftp}\n");
  CronService cron(root, {"", "", "", {}});
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", "j"}}).ok());
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", "k"}}).ok());
  // The newest records of a job once its last attempt is in.
  auto finished = [&](const char* job) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      json e = cron.Call("status", {{"app_id", "app"}, {"job", job}, {"limit", 1000}})
                   .result()["executions"];
      if ((e.is_array() && !e.empty() && e[0]["attempt"] == 150) ||
          std::chrono::steady_clock::now() > until) {
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  json j = finished("j");
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 100u);
  EXPECT_EQ(j[0]["attempt"], 150);
  EXPECT_EQ(j[99]["attempt"], 51);
  ASSERT_EQ(finished("k").size(), 100u);
  // A limit past anything the history can hold is the whole history, not an error.
  CronAnswer huge = cron.Call("status", {{"limit", 1e18}});
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge.result()["executions"].size(), 200u);
  EXPECT_EQ(cron.Call("status", {{"limit", -1e18}}).result()["executions"], nullptr);
}

TEST(CronLoadTest, AStatusBeyondTheFrameLimitIsAnsweredAsTooLarge) {
  TempDir dir;
  const std::string root = dir / "config";
  // Every call fails with a long message: each record keeps 16 KiB of it.
  StandIn db(dir / "db.sock", [](const protocol::Request& r) {
    return protocol::Failure(r.ID, "BIG", std::string(20000, 'x'));
  });
  std::string file = "retry:\n  max_attempts: 100\n  delay: 0s\njobs:\n";
  for (int j = 0; j < 8; ++j) {
    file += "  j" + std::to_string(j) + ": {type: service, service: db, action: a}\n";
  }
  addApp(root, "app", file);
  CronService cron(root, {db.socketPath(), "", "", {}});
  for (int j = 0; j < 8; ++j) {
    ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", "j" + std::to_string(j)}}).ok());
  }
  for (int j = 0; j < 8; ++j) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      json e =
          cron.Call("status", {{"app_id", "app"}, {"job", "j" + std::to_string(j)}, {"limit", 1}})
              .result()["executions"];
      if ((e.is_array() && e[0]["attempt"] == 100) || std::chrono::steady_clock::now() > until) {
        ASSERT_TRUE(e.is_array());
        EXPECT_EQ(e[0]["error"].get<std::string>().size(),
                  16384u + std::string(" [cut at 16384 bytes]").size());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // 800 records of 16 KiB do not fit into one frame: the caller reads a clear error.
  CronAnswer all = cron.Call("status", {{"limit", 1000}});
  EXPECT_EQ(all.code(), "RESPONSE_TOO_LARGE") << all.Raw.substr(0, 300);
  EXPECT_THAT(all.message(), HasSubstr("10 MiB"));
  // The default limit fits.
  CronAnswer some = cron.Call("status");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.result()["executions"].size(), 50u);
}

TEST(CronLoadTest, AnAliasBombIsRefusedAndOtherAppsLoad) {
  TempDir dir;
  const std::string root = dir / "config";
  // Nine levels of nine aliases each: a few hundred bytes naming 387 million values.
  addApp(root, "a-bomb",
         "jobs:\n  j:\n    type: service\n    params:\n" + AliasBomb("      ", 9, 9));
  addApp(root, "b-fine", "jobs:\n  ok: {type: http, schedule: \"0 0 * * *\", enabled: true}\n");
  CronService cron(root, {"", "", "", {}});
  Process& p = cron.process();
  ASSERT_TRUE(p.WaitForOutput("[cron] trevik-cron started on", std::chrono::seconds(30)))
      << p.Output();
  EXPECT_THAT(p.Output(), HasSubstr("[cron] warning: cannot load a-bomb: yaml: "));
  EXPECT_THAT(p.Output(), HasSubstr("an alias counts at each use"));
  EXPECT_THAT(p.Output(), HasSubstr("[cron] loaded b-fine: 1 jobs"));
  CronAnswer list = cron.Call("list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.result()["jobs"].size(), 1u);
  EXPECT_EQ(list.result()["jobs"][0]["app_id"], "b-fine");
  EXPECT_EQ(cron.Call("trigger", {{"app_id", "a-bomb"}, {"job", "j"}}).message(),
            "app not found: a-bomb");
}

}  // namespace
}  // namespace trevik::testing
