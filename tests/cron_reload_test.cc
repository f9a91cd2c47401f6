// The real trevik-cron reading every cron.yaml again on SIGHUP: jobs added, changed and removed
// while one of them runs and another waits for a retry, history kept across the reload, new
// apps seen, and broken files that leave the loaded jobs as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>

#include "tests/cron_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// A loopback HTTP server: /hook answers at once, /gone with 404, /slow holds its request until
// Release() (or 15 s).
class Web {
 public:
  Web() {
    srv_.Get("/hook", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    srv_.Get("/gone", [this](const httplib::Request&, httplib::Response& r) {
      ++gone_;
      r.status = 404;
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      ++slowStarted_;
      const auto end = std::chrono::steady_clock::now() + 15s;
      while (!released_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      r.status = 204;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~Web() {
    released_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port_) + p;
  }
  int slowStarted() const { return slowStarted_; }
  int gone() const { return gone_; }
  void Release() { released_ = true; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<int> slowStarted_{0}, gone_{0};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

std::string job(const std::string& name, const std::string& schedule, const std::string& url) {
  return "  " + name + ":\n    schedule: \"" + schedule +
         "\"\n    type: http\n    enabled: true\n    url: " + url + "\n";
}

class CronReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeApp("alpha", "retry:\n  max_attempts: 3\n  delay: 3s\njobs:\n" +
                          job("keep", "0 3 * * *", web_.URL("/hook")) +
                          job("slow", "0 3 * * *", web_.URL("/slow")) +
                          job("drop", "0 3 * * *", web_.URL("/hook")) +
                          job("flaky", "0 3 * * *", web_.URL("/gone")));
    // Only the signal reloads here: the watch of the configuration root has tests of its own.
    svc_ = std::make_unique<CronService>(
        root_, CronOptions{"", "", logs_.socketPath(), {}, {"-watch-config", "false"}});
  }

  void writeApp(const std::string& app, const std::string& cron) {
    WriteFile(root_ + "/apps/" + app + "/app.yaml", "app: " + app + "\n");
    WriteFile(root_ + "/apps/" + app + "/cron.yaml", cron);
  }

  // Sends SIGHUP and waits for the reload's last line to appear once more.
  void reload(const std::string& ending) {
    ASSERT_TRUE(svc_->process().SignalAndWaitForOutput(SIGHUP, ending, 20s))
        << "no \"" << ending << "\" after SIGHUP:\n"
        << svc_->process().Output();
  }

  // app/name -> the job's summary.
  std::map<std::string, json> jobs() {
    Answer a = svc_->Call("list");
    EXPECT_TRUE(a.ok()) << a.Raw;
    std::map<std::string, json> out;
    json list = a.result().value("jobs", json());
    if (list.is_array()) {
      for (const json& j : list)
        out[j["app_id"].get<std::string>() + "/" + j["name"].get<std::string>()] = j;
    }
    return out;
  }

  Answer trigger(const std::string& app, const std::string& name) {
    return svc_->Call("trigger", {{"app_id", app}, {"job", name}});
  }

  TempDir dir_;
  std::string root_ = dir_ / "config";
  StandIn logs_{dir_ / "logs.sock"};
  Web web_;
  std::unique_ptr<CronService> svc_;
};

TEST_F(CronReloadTest, JobsAddedChangedAndRemovedKeepHistoryAndRunningAttempts) {
  ASSERT_TRUE(trigger("alpha", "keep").ok());
  ASSERT_EQ(svc_->WaitExecutions("alpha", "keep", 1).size(), 1u);
  ASSERT_TRUE(trigger("alpha", "slow").ok());
  ASSERT_TRUE(trigger("alpha", "flaky").ok());
  ASSERT_EQ(svc_->WaitExecutions("alpha", "flaky", 1).size(), 1u);  // its retry now waits
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (web_.slowStarted() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the slow job never called";
    std::this_thread::sleep_for(5ms);
  }

  // keep's schedule changes, drop and flaky go, added is new; a new app comes with its own.
  writeApp("alpha", "retry:\n  max_attempts: 3\n  delay: 3s\njobs:\n" +
                        job("keep", "30 4 * * *", web_.URL("/hook")) +
                        job("slow", "0 3 * * *", web_.URL("/slow")) +
                        job("added", "15 2 * * *", web_.URL("/hook")));
  writeApp("beta", "jobs:\n" + job("b1", "0 5 * * *", web_.URL("/hook")));
  EXPECT_EQ(jobs().size(), 4u) << "files alone change nothing";
  EXPECT_EQ(jobs()["alpha/keep"]["schedule"], "0 3 * * *");

  reload("[cron] reloaded: 2 apps, 4 jobs");
  std::map<std::string, json> now = jobs();
  std::vector<std::string> names;
  for (const auto& [k, v] : now) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha/added", "alpha/keep", "alpha/slow", "beta/b1"}));
  EXPECT_EQ(now["alpha/keep"]["schedule"], "30 4 * * *");
  EXPECT_THAT(now["alpha/keep"]["next_run"].get<std::string>(), HasSubstr("T04:30:00"));
  EXPECT_THAT(now["alpha/slow"]["next_run"].get<std::string>(), HasSubstr("T03:00:00"));
  EXPECT_THAT(now["beta/b1"]["next_run"].get<std::string>(), HasSubstr("T05:00:00"));

  // History stays with its job; the removed job cannot be started; the new ones can.
  EXPECT_EQ(svc_->WaitExecutions("alpha", "keep", 1).size(), 1u);
  Answer dropped = trigger("alpha", "drop");
  EXPECT_EQ(dropped.code(), "TRIGGER_ERROR") << dropped.Raw;
  EXPECT_EQ(dropped.message(), "job not found: drop");
  ASSERT_TRUE(trigger("alpha", "added").ok());
  ASSERT_TRUE(trigger("beta", "b1").ok());
  ASSERT_TRUE(trigger("alpha", "keep").ok());
  EXPECT_EQ(svc_->WaitExecutions("alpha", "added", 1).size(), 1u);
  EXPECT_EQ(svc_->WaitExecutions("beta", "b1", 1).size(), 1u);
  EXPECT_EQ(svc_->WaitExecutions("alpha", "keep", 2).size(), 2u);

  // The attempt that was running when the file changed ends, and is recorded.
  web_.Release();
  json slow = svc_->WaitExecutions("alpha", "slow", 1);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["success"], true) << slow.dump();

  // The removed job's pending retry is dropped: its one attempt stays the only one.
  EXPECT_TRUE(svc_->process().WaitForOutput("alpha/flaky: removed by a reload", 60s))
      << svc_->process().Output();
  EXPECT_EQ(web_.gone(), 1);
  EXPECT_EQ(svc_->WaitExecutions("alpha", "flaky", 1).size(), 1u);
}

TEST_F(CronReloadTest, BrokenFilesKeepWhatWasLoaded) {
  ASSERT_TRUE(trigger("alpha", "keep").ok());
  ASSERT_EQ(svc_->WaitExecutions("alpha", "keep", 1).size(), 1u);
  const std::map<std::string, json> before = jobs();
  ASSERT_EQ(before.size(), 4u);

  // A cron.yaml that fails to load: that app keeps its jobs, another app's change applies.
  writeApp("alpha", "jobs: [\n");
  writeApp("beta", "jobs:\n" + job("b1", "0 5 * * *", web_.URL("/hook")));
  reload("[cron] reloaded: 2 apps, 5 jobs");
  EXPECT_THAT(svc_->process().Output(), HasSubstr("[cron] alpha: keeping the jobs loaded before"));
  std::map<std::string, json> after = jobs();
  for (const auto& [k, v] : before) EXPECT_EQ(after[k], v) << k;
  EXPECT_EQ(after.count("beta/b1"), 1u);
  ASSERT_TRUE(trigger("alpha", "keep").ok());
  EXPECT_EQ(svc_->WaitExecutions("alpha", "keep", 2).size(), 2u);

  // An app.yaml that fails to load: the whole previous configuration stays.
  WriteFile(root_ + "/apps/gamma/app.yaml", "app: [\n");
  writeApp("beta", "jobs:\n" + job("b2", "0 6 * * *", web_.URL("/hook")));
  reload("[cron] reload failed, keeping the previous configuration: load gamma:");
  after = jobs();
  EXPECT_EQ(after.count("beta/b1"), 1u);
  EXPECT_EQ(after.count("beta/b2"), 0u);
  EXPECT_EQ(after.size(), 5u);

  // And the stop signal still ends the service.
  EXPECT_EQ(svc_->process().Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace trevik::testing
