// trevik-db and trevik-cron following their configuration root by themselves: an app written
// into it (as the console's app creation writes one) is queryable and its jobs listed with no
// signal; a broken file keeps the running configuration until it is mended; a burst of apps
// written while reloads run is seen whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/atomic_file.h"
#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;

class ConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<AppDatabase>("watch");
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{EntryFor("first", *db_)});
    cron_ = std::make_unique<CronService>(root(), CronOptions{"", "", svc_->logsSocket()});
  }
  const std::string& root() const { return svc_->configRoot(); }

  // Writes app `app` as the console does: every file replaced whole, app.yaml last.
  void writeApp(const std::string& app, const std::string& appYamlOverride = "") {
    const std::string dir = root() + "/apps/" + app;
    std::filesystem::create_directories(dir);
    const MySQLSettings h = HarnessMySQL();
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/db_pass", db_->password(), 0600).ok());
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/cron.yaml",
                                      "jobs:\n  nightly:\n    schedule: \"0 3 * * *\"\n"
                                      "    type: http\n    enabled: true\n"
                                      "    url: http://127.0.0.1:9/\n",
                                      0644)
                    .ok());
    const std::string appYaml =
        !appYamlOverride.empty()
            ? appYamlOverride
            : "app: " + app +
                  "\ndatabase:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(h.Port) +
                  "\n  user: \"" + db_->user() + "\"\n  password_file: \"" + dir +
                  "/db_pass\"\n  name: \"" + db_->name() + "\"\n";
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/app.yaml", appYaml, 0644).ok());
  }

  // Waits (a generous bound: nothing here is timed, only eventually true) for `app` to be
  // served by both programs.
  ::testing::AssertionResult servedByBoth(const std::string& app) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    Answer q, jobs;
    for (;;) {
      q = svc_->Query(app, "SELECT 1 AS one");
      jobs = cron_->Call("list", {{"app_id", app}});
      const bool listed = jobs.ok() && jobs.Raw.find("\"nightly\"") != std::string::npos;
      if (q.ok() && listed) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "db: " << q.Raw << "\ncron: " << jobs.Raw << "\n"
                                         << cron_->process().Output();
  }

  std::unique_ptr<AppDatabase> db_;
  std::unique_ptr<DBService> svc_;
  std::unique_ptr<CronService> cron_;
};

TEST_F(ConfigWatchTest, NewAppIsServedWithoutASignal) {
  Answer before = svc_->Query("second", "SELECT 1");
  ASSERT_EQ(before.message(), "unknown app: second") << before.Raw;
  writeApp("second");
  EXPECT_TRUE(servedByBoth("second"));
  EXPECT_TRUE(svc_->Query("first", "SELECT 1").ok()) << "the app there before was lost";
}

TEST_F(ConfigWatchTest, BrokenFileKeepsTheRunningConfigurationUntilMended) {
  writeApp("second");
  ASSERT_TRUE(servedByBoth("second"));
  const int dbFailures = svc_->CountOutput("reload failed, keeping the previous configuration");
  writeApp("third", "app: [\n");
  EXPECT_TRUE(
      svc_->process().WaitForOutput("[db] reload failed, keeping the previous configuration", 30s))
      << svc_->process().Output();
  EXPECT_TRUE(cron_->process().WaitForOutput(
      "[cron] reload failed, keeping the previous configuration", 30s))
      << cron_->process().Output();
  EXPECT_GT(svc_->CountOutput("reload failed, keeping the previous configuration"), dbFailures);
  EXPECT_TRUE(servedByBoth("second")) << "a broken file undid the running configuration";
  EXPECT_EQ(svc_->Query("third", "SELECT 1").message(), "unknown app: third");

  writeApp("third");
  EXPECT_TRUE(servedByBoth("third"));
  EXPECT_TRUE(servedByBoth("second"));
}

// Apps written one after another while the reloads they cause run: none is lost, and the
// signal still works beside the watch.
TEST_F(ConfigWatchTest, AppsWrittenDuringReloadsAreAllSeen) {
  for (int i = 0; i < 12; ++i) writeApp("burst" + std::to_string(i));
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(servedByBoth("burst" + std::to_string(i))) << i;
  EXPECT_TRUE(svc_->process().SignalAndWaitForOutput(SIGHUP, "[db] loaded apps:", 20s));
  EXPECT_TRUE(servedByBoth("burst11"));
  EXPECT_THAT(svc_->process().Output(), ::testing::Not(HasSubstr("reload failed")));
}

}  // namespace
}  // namespace trevik::testing
