// Fixtures shared by the library tests of trevik-cron: a hand-driven clock, a capture of the
// service log, and a configuration root with apps and their cron.yaml files.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "cmd/trevik/cron/manager.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "tests/support/support.h"

namespace trevik::cron_service::testutil {

using FakeClock = base::FakeClock;

// Collects the log lines written while it lives.
using testing::LogCapture;

// <root>/apps/<app>/app.yaml (and cron.yaml when given).
inline void AddApp(const std::string& root, const std::string& app, const std::string& cronYAML,
                   bool withCron = true) {
  testing::WriteFile(root + "/apps/" + app + "/app.yaml", "app: " + app + "\n");
  if (withCron) testing::WriteFile(root + "/apps/" + app + "/cron.yaml", cronYAML);
}

inline std::shared_ptr<config::Registry> LoadedRegistry(const std::string& root) {
  auto r = config::NewRegistry(root);
  auto s = r->Load();
  if (!s.ok()) ADD_FAILURE() << s;
  return r;
}

// Polls until `pred` holds; false after `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline absl::Time UTC(int y, int mo, int d, int h, int mi, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

}  // namespace trevik::cron_service::testutil

namespace trevik::cron_service {

// What the library tests reach of the manager beyond its public operations: the scan, runs of
// hand-made jobs, the history's own operations and the loaded state.
class CronManagerPeer {
 public:
  explicit CronManagerPeer(CronManager& m) : m_(m) {}
  void checkJobs() { m_.checkJobs(); }
  void cleanHistory() { m_.cleanHistory(); }
  void addExecution(JobExecution e) { m_.addExecution(std::move(e)); }
  int historyDays() { return m_.historyDays(); }
  std::optional<absl::Time> nextRun(const std::string& app, const std::string& job) {
    return m_.nextRunOf(app, job);
  }
  // A copy of one app's configuration as loaded; nullopt for an app that did not load.
  std::optional<cron::CronConfig> config(const std::string& app) {
    absl::ReaderMutexLock lock(&m_.mu_);
    auto it = m_.apps_.find(app);
    if (it == m_.apps_.end()) return std::nullopt;
    return *it->second.config;
  }
  // Starts a run of a job that need not be in any file, with the settings of `app`.
  void startRun(const std::string& appID, const std::string& jobName, cron::JobConfig job,
                cron::CronConfig app) {
    app.Jobs.clear();
    app.Jobs[jobName] = std::move(job);
    auto run = std::make_shared<CronManager::Run>();
    run->appID = appID;
    run->jobName = jobName;
    auto cfg = std::make_shared<const cron::CronConfig>(std::move(app));
    run->job = &cfg->Jobs.at(jobName);
    run->app = std::move(cfg);
    m_.startRun(std::move(run));
  }
  size_t waiting() {
    absl::MutexLock lock(&m_.queueMu_);
    return m_.waitingCount_;
  }
  uint64_t merged() {
    absl::MutexLock lock(&m_.queueMu_);
    return m_.mergedStarts_;
  }

 private:
  CronManager& m_;
};

}  // namespace trevik::cron_service
