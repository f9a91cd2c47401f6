// trevik-db reading its configuration again on SIGHUP: apps added, removed and re-pointed at
// another database while the service runs, a request in progress when its app changes, and a
// broken configuration that must leave the running one untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

class DBReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    one_ = std::make_unique<AppDatabase>("reload1");
    two_ = std::make_unique<AppDatabase>("reload2");
    MySQLSettings h = HarnessMySQL();
    // Straight to the server as its privileged account, to watch the apps' connections.
    admin_ = AppEntry{"admin", h.Host, h.Port, h.User, h.Password, "information_schema"};
    // Only the signal reloads here: the watch of the configuration root has tests of its own.
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{EntryFor("app", *one_), admin_}, true,
                                       std::vector<std::string>{"-watch-config", "false"});
  }

  // Sends SIGHUP and waits for the reload's last line (`ending`) to appear once more.
  void reload(const std::string& ending) {
    ASSERT_TRUE(svc_->process().SignalAndWaitForOutput(SIGHUP, ending, 20s))
        << "no \"" << ending << "\" after SIGHUP:\n"
        << svc_->process().Output();
  }

  // Connections of `user` open on the server, as the admin app sees them.
  int64_t connectionsOf(const std::string& user) {
    Answer a = svc_->Query(
        "admin", "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE USER = ?",
        json::array({user}));
    EXPECT_TRUE(a.ok()) << a.Raw;
    return a.ok() ? a.result()[0]["n"].get<int64_t>() : -1;
  }

  std::string databaseOf(const std::string& app) {
    Answer a = svc_->Query(app, "SELECT DATABASE() AS d");
    EXPECT_TRUE(a.ok()) << app << ": " << a.Raw;
    return a.ok() ? a.result()[0]["d"].get<std::string>() : "";
  }

  std::string appsDir() const { return svc_->configRoot() + "/apps"; }

  std::unique_ptr<AppDatabase> one_, two_;
  AppEntry admin_;
  std::unique_ptr<DBService> svc_;
};

TEST_F(DBReloadTest, AppsAddedAndRemovedAfterSIGHUPOnly) {
  EXPECT_EQ(databaseOf("app"), one_->name());
  Answer unknown = svc_->Query("added", "SELECT 1 AS x");
  EXPECT_EQ(unknown.code(), "DB_ERROR") << unknown.Raw;
  EXPECT_EQ(unknown.message(), "unknown app: added");

  // Files alone change nothing: the service reads them on the signal.
  WriteConfig(svc_->configRoot(), {EntryFor("added", *two_)});
  std::filesystem::remove_all(appsDir() + "/app");
  EXPECT_EQ(svc_->Query("added", "SELECT 1 AS x").code(), "DB_ERROR");
  EXPECT_EQ(databaseOf("app"), one_->name());

  reload("[db] loaded apps: [added admin]");
  EXPECT_EQ(databaseOf("added"), two_->name());
  Answer gone = svc_->Query("app", "SELECT 1 AS x");
  EXPECT_EQ(gone.code(), "DB_ERROR") << gone.Raw;
  EXPECT_EQ(gone.message(), "unknown app: app");
  Answer health = svc_->Call("health", {{"app_id", "app"}});
  EXPECT_EQ(health.result(), (json{{"status", "ok"}})) << health.Raw;
  // The removed app's pool is closed: no connection of its account is left on the server.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (connectionsOf(one_->user()) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connectionsOf(one_->user()), 0);
  EXPECT_TRUE(svc_->process().Running());
}

TEST_F(DBReloadTest, ChangedSettingsTakeEffectAfterRunningRequestsEnd) {
  EXPECT_EQ(databaseOf("app"), one_->name());
  // A statement that runs across the reload, on the app's current database.
  auto slow = std::async(std::launch::async, [&] {
    return svc_->Query("app", "SELECT SLEEP(3) AS s, DATABASE() AS d", nullptr, 20000);
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    Answer a = svc_->Query("admin",
                           "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                           "WHERE INFO LIKE 'SELECT SLEEP(3) AS s, DATABASE()%'");
    ASSERT_TRUE(a.ok()) << a.Raw;
    // The shared server runs other tests' sleeps too: only this statement's text counts.
    if (a.result()[0]["n"].get<int64_t>() >= 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the slow statement never started";
    std::this_thread::sleep_for(10ms);
  }

  WriteConfig(svc_->configRoot(), {EntryFor("app", *two_)});
  reload("[db] loaded apps: [admin app]");
  EXPECT_TRUE(svc_->process().Output().find("[db] app app removed or changed") !=
              std::string::npos);
  // New requests go to the new database while the old statement still runs on the old one.
  EXPECT_EQ(databaseOf("app"), two_->name());
  EXPECT_GE(connectionsOf(one_->user()), 1);

  Answer s = slow.get();
  ASSERT_TRUE(s.ok()) << s.Raw;
  EXPECT_EQ(s.result()[0]["d"], one_->name());
  // Drained, the old pool closes: the first database's account has no connection left.
  const auto drained = std::chrono::steady_clock::now() + 10s;
  while (connectionsOf(one_->user()) != 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connectionsOf(one_->user()), 0);
  EXPECT_EQ(databaseOf("app"), two_->name());
}

TEST_F(DBReloadTest, BrokenConfigurationKeepsThePreviousOneWhole) {
  EXPECT_EQ(databaseOf("app"), one_->name());
  // One new app that would load, one re-pointed app, and one broken file sorting after both:
  // none of it may take effect.
  WriteConfig(svc_->configRoot(), {EntryFor("added", *two_), EntryFor("app", *two_)});
  WriteFile(appsDir() + "/zz/app.yaml", "app: zz\ndatabase:\n  port: \"3306\"\n");
  reload("[db] reload failed, keeping the previous configuration: load zz:");

  EXPECT_EQ(svc_->Query("added", "SELECT 1 AS x").code(), "DB_ERROR");
  EXPECT_EQ(databaseOf("app"), one_->name());

  // Mended, the next signal takes all of it.
  std::filesystem::remove_all(appsDir() + "/zz");
  reload("[db] loaded apps: [added admin app]");
  EXPECT_EQ(databaseOf("added"), two_->name());
  EXPECT_EQ(databaseOf("app"), two_->name());
}

TEST_F(DBReloadTest, StopSignalStillEndsTheServiceAfterReloads) {
  for (int i = 0; i < 3; ++i) reload("[db] loaded apps: [admin app]");
  EXPECT_EQ(databaseOf("app"), one_->name());
  EXPECT_EQ(svc_->process().Stop(SIGTERM), 0);
  EXPECT_TRUE(svc_->process().Output().find("[db] shutting down...") != std::string::npos);
}

}  // namespace
}  // namespace trevik::testing
