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
#include "internal/base/log.h"
#include "tests/support/support.h"

namespace trevik::cron::testutil {

// Time moves only when told to; Sleep records the pause and moves the time by it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(absl::Time start) : now_(start) {}
  absl::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(absl::Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (d > absl::ZeroDuration()) now_ += d;
  }
  void Set(absl::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(absl::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<absl::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  absl::Time now_;
  std::vector<absl::Duration> sleeps_;
};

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

}  // namespace trevik::cron::testutil
