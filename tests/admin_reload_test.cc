// The real trevik-admin reading its app registry again on SIGHUP: apps added, changed and
// removed on disk appear in its pages only after the signal, a broken configuration leaves the
// running registry whole, and apps created through the console survive signals that arrive
// while they are written. The process keeps serving, sessions included, throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kLoaded[] = "[admin] loaded apps: [";
constexpr char kKept[] = "[admin] reload failed, keeping the previous configuration: ";

// An app.yaml whose secret files are those the console fixture writes for `app`.
std::string appYAML(const std::string& app, const std::string& secrets, const std::string& dbName) {
  return "app: " + app + "\nbase_path: /" + app + "\nhosts:\n  - " + app +
         ".example.com\ndatabase:\n  host: 127.0.0.1\n  port: 3306\n  user: " + app +
         "_user\n  password_file: " + secrets + "/" + app + "_db_pass\n  name: " + dbName +
         "\nauth:\n  jwt_secret_file: " + secrets + "/" + app + "_jwt_secret\n";
}

class AdminReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleOptions opts;
    opts.Apps = {{"blog", appYAML("blog", "${SECRETS}", "blog_db")},
                 {"shop", appYAML("shop", "${SECRETS}", "shop_db")}};
    // No gateway: creation only logs that it could not tell it.
    // Only the signal reloads here: the watch of the configuration root has tests of its own.
    opts.ExtraArgs = {"-trevctl-socket", dir_ / "trevctl.sock", "-watch-config", "false"};
    console_ = std::make_unique<Console>(opts);
    root_ = console_->dir() / "config";
    secrets_ = console_->dir() / "secrets";
    cookie_ = console_->Login("alice", "alice-password-1");
    ASSERT_FALSE(cookie_.empty());
  }

  // Writes a loadable app with its secret files.
  void writeApp(const std::string& app, const std::string& dbName) {
    WriteFile(secrets_ + "/" + app + "_db_pass", "pw\n", 0600);
    WriteFile(secrets_ + "/" + app + "_jwt_secret", "jwt\n", 0600);
    WriteFile(root_ + "/apps/" + app + "/app.yaml", appYAML(app, secrets_, dbName));
  }

  // Sends SIGHUP and waits for the reload's last line (`ending`) once more.
  void reload(const std::string& ending) {
    ASSERT_TRUE(console_->process().SignalAndWaitForOutput(SIGHUP, ending, 20s))
        << "no \"" << ending << "\" after SIGHUP:\n"
        << console_->process().Output();
  }

  // The apps the apps page lists, in its order; the page must answer 200 to the session.
  std::vector<std::string> listedApps() {
    HttpResponse res = console_->Get("/admin/apps", cookie_);
    EXPECT_EQ(res.Status, 200) << res.Raw;
    std::vector<std::string> out;
    static const std::regex link(R"re(href="/admin/apps/([a-z0-9_-]+)" role="button" class)re");
    for (std::sregex_iterator it(res.Body.begin(), res.Body.end(), link), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Console> console_;
  std::string root_, secrets_, cookie_;
};

TEST_F(AdminReloadTest, AppsAddedChangedAndRemovedAfterSIGHUPOnly) {
  EXPECT_THAT(listedApps(), ElementsAre("blog", "shop"));
  writeApp("added", "added_db");
  writeApp("shop", "shop_db_moved");
  std::filesystem::remove_all(root_ + "/apps/blog");

  // Files alone change nothing: the console reads them on the signal.
  EXPECT_THAT(listedApps(), ElementsAre("blog", "shop"));
  EXPECT_EQ(console_->Get("/admin/apps/added", cookie_).Status, 403);
  EXPECT_THAT(console_->Get("/admin/apps/shop", cookie_).Body, HasSubstr("<code>shop_db</code>"));

  reload(std::string(kLoaded) + "added shop]");
  EXPECT_THAT(console_->process().Output(), HasSubstr("[admin] reloading configuration"));
  // The same session still works: the process stayed up and kept its state.
  EXPECT_THAT(listedApps(), ElementsAre("added", "shop"));
  HttpResponse added = console_->Get("/admin/apps/added", cookie_);
  EXPECT_EQ(added.Status, 200);
  EXPECT_THAT(added.Body, HasSubstr("added.example.com"));
  EXPECT_THAT(console_->Get("/admin/apps/shop", cookie_).Body,
              HasSubstr("<code>shop_db_moved</code>"));
  // An app the registry no longer knows is outside everyone's reach, the super admin's too.
  HttpResponse gone = console_->Get("/admin/apps/blog", cookie_);
  EXPECT_EQ(gone.Status, 403);
  EXPECT_EQ(gone.Body, "Forbidden\n");
  EXPECT_TRUE(console_->process().Running());
}

TEST_F(AdminReloadTest, BrokenConfigurationKeepsTheRunningRegistryWhole) {
  // Each breakage comes with a loadable new app and a changed one sorting before it: neither
  // may take effect while the configuration as a whole does not load.
  struct Case {
    const char* name;
    std::function<void()> breakIt, mendIt;
    const char* error;  // the start of the logged cause
  };
  const std::string apps = root_ + "/apps";
  const std::vector<Case> cases = {
      {"unreadable yaml", [&] { WriteFile(apps + "/zz/app.yaml", "app: [unclosed\n"); },
       [&] { std::filesystem::remove_all(apps + "/zz"); }, "load zz: "},
      {"missing secret file",
       [&] { WriteFile(apps + "/zz/app.yaml", appYAML("zz", secrets_, "zz_db")); },
       [&] { std::filesystem::remove_all(apps + "/zz"); }, "load zz: read db password file: "},
      {"apps directory gone", [&] { std::filesystem::rename(apps, root_ + "/apps.off"); },
       [&] { std::filesystem::rename(root_ + "/apps.off", apps); }, "read apps dir: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeApp("added", "added_db");
    writeApp("blog", "blog_db_moved");
    c.breakIt();
    reload(std::string(kKept) + c.error);
    EXPECT_THAT(listedApps(), ElementsAre("blog", "shop"));
    EXPECT_EQ(console_->Get("/admin/apps/added", cookie_).Status, 403);
    EXPECT_THAT(console_->Get("/admin/apps/blog", cookie_).Body, HasSubstr("<code>blog_db</code>"));
    EXPECT_TRUE(console_->process().Running());
    c.mendIt();
    std::filesystem::remove_all(apps + "/added");
    writeApp("blog", "blog_db");
  }

  // Mended, the next signal takes all of it.
  writeApp("added", "added_db");
  reload(std::string(kLoaded) + "added blog shop]");
  EXPECT_THAT(listedApps(), ElementsAre("added", "blog", "shop"));
}

TEST_F(AdminReloadTest, AppsCreatedWhileSignalsArriveAreKept) {
  const std::string token = console_->CSRFToken(cookie_);
  ASSERT_FALSE(token.empty());
  // Signals without pause while the console writes and loads new apps: a re-read that began
  // before an app's files were written must not take the app away after its creation.
  // (A jthread: a failed assertion below returns early, and must stop the signals rather than
  // abort the test with a thread still running.)
  std::jthread signals([pid = console_->process().pid()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ::kill(pid, SIGHUP);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> created;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "new" + std::to_string(i);
    HttpResponse res = console_->PostForm("/admin/apps/new", NewAppForm(name, token), cookie_);
    ASSERT_EQ(res.Status, 303) << res.Body;
    ASSERT_EQ(res.Header("Location"), "/admin/apps/" + name);
    created.push_back(name);
    // Right after its creation, and whatever reloads ran meanwhile, the app is there.
    EXPECT_EQ(console_->Get("/admin/apps/" + name, cookie_).Status, 200) << name;
  }
  signals.request_stop();
  signals.join();
  reload(kLoaded);
  std::vector<std::string> want = {"blog"};
  want.insert(want.end(), created.begin(), created.end());
  want.push_back("shop");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listedApps(), want);
  EXPECT_GT(console_->process().CountOutput("[admin] reloading configuration"), 1);

  // A stop signal still ends it, cleanly, after all those reloads.
  EXPECT_EQ(console_->process().Stop(SIGTERM), 0) << console_->process().Output();
  EXPECT_THAT(console_->process().Output(), HasSubstr("[admin] shutting down..."));
}

}  // namespace
}  // namespace trevik::testing
