// A full disk under the console: the configuration root and the secrets directory each on a
// tiny filesystem of their own (tmpfs, mounted by the test, which the harness runs as root),
// filled up before an app is created or the user file rewritten. The console answers with a
// clear error, leaves no file half-written and nothing of the failed step behind, and works
// again once there is room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/users/config.h"
#include "tests/admin_support.h"
#include "tests/db_support.h"
#include "tests/provision_fixtures.h"
#include "tests/support/totp_generator.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kPage = 4096;  // tmpfs gives space in pages

// A tmpfs of `kb` KiB mounted over the directory `dir`, keeping what the directory held (it is
// copied in). Unmounted at the end; what was written there goes with it.
class TinyFS {
 public:
  TinyFS(std::string dir, int kb) : dir_(std::move(dir)) {
    const std::string keep = dir_ + ".before-mount";
    fs::copy(dir_, keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string opts = absl::StrCat("size=", kb, "k,mode=0755");
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = absl::StrCat("mount tmpfs on ", dir_, ": ", strerror(errno));
      fs::remove_all(keep);
      return;
    }
    mounted_ = true;
    // (Copies keep each file's mode: the secrets stay 0600.)
    fs::copy(keep, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(keep);
  }
  ~TinyFS() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Why the mount failed; empty when it is in place.
  const std::string& error() const { return error_; }

  // Takes every free page, then gives back `pages` of them.
  void FillLeaving(size_t pages) {
    const std::string filler = dir_ + "/.filler";
    {
      std::ofstream out(filler, std::ios::binary | std::ios::app);
      const std::string chunk(kPage, 'f');
      while (out.write(chunk.data(), chunk.size()) && out.flush()) {
      }
    }
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > pages * kPage ? (size / kPage - pages) * kPage : 0);
  }
  void Free() { fs::remove(dir_ + "/.filler"); }

  // Every file below the mount (but the filler), as "relative path" -> content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string rel = fs::relative(e.path(), dir_).string();
      if (rel == ".filler") continue;
      out[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : "<dir>";
    }
    return out;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The machine must let the test mount; otherwise the test says why and stops.
#define REQUIRE_MOUNTED(fsys)                                                                  \
  do {                                                                                         \
    if (!(fsys).error().empty()) {                                                             \
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs: " << (fsys).error(); \
      FAIL() << (fsys).error();                                                                \
    }                                                                                          \
  } while (0)

TEST(FaultsDisk, AppCreationOnAFullDiskLeavesNothingBehind) {
  Console c;
  TinyFS config(c.dir() / "config", 256);
  REQUIRE_MOUNTED(config);
  TinyFS secrets(c.dir() / "secrets", 256);
  REQUIRE_MOUNTED(secrets);
  const std::string cookie = c.Login("alice", "alice-password-1");
  ASSERT_FALSE(cookie.empty());
  const std::string csrf = c.CSRFToken(cookie);
  ASSERT_FALSE(csrf.empty());

  // Where the space runs out: before the database password, before the token secret (the
  // password took the one free page), or before app.yaml.
  struct Case {
    const char* app;
    size_t secretsPages, configPages;
    const char* failedStep;
  };
  const Case cases[] = {{"full_one", 0, 0, "write db password: "},
                        {"full_two", 1, 0, "write jwt secret: "},
                        {"full_three", 64, 0, "write app.yaml: "}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.app);
    const auto configBefore = config.Files();
    const auto secretsBefore = secrets.Files();
    secrets.FillLeaving(k.secretsPages);
    config.FillLeaving(k.configPages);
    HttpResponse res = c.PostForm("/admin/apps/new", NewAppForm(k.app, csrf), cookie);
    EXPECT_EQ(res.Status, 500) << res.Raw;
    EXPECT_THAT(res.Body, StartsWith(std::string("Erreur création app: ") + k.failedStep));
    EXPECT_THAT(res.Body, HasSubstr("No space left on device"));
    // Not a file, not a directory, not a temporary file more than before.
    EXPECT_EQ(config.Files(), configBefore);
    EXPECT_EQ(secrets.Files(), secretsBefore);
    secrets.Free();
    config.Free();
    EXPECT_THAT(c.Get("/admin/apps", cookie).Body, Not(HasSubstr(k.app)));
  }
  // With room again, the same app is created whole.
  HttpResponse ok = c.PostForm("/admin/apps/new", NewAppForm("full_one", csrf), cookie);
  EXPECT_EQ(ok.Status, 303) << ok.Raw;
  EXPECT_EQ(ok.Header("Location"), "/admin/apps/full_one");
  EXPECT_THAT(ReadFile(c.dir() / "config/apps/full_one/app.yaml"), HasSubstr("app: full_one\n"));
  EXPECT_EQ(ReadFile(c.dir() / "secrets/full_one_db_pass"), "a-db-password");
}

// Rewrites of the user file (an enrolment in the second factor, an administrator's reset of
// someone's) with no room left: an error answer, and the file exactly as it was.
TEST(FaultsDisk, UserFileRewritesOnAFullDisk) {
  ConsoleOptions opts;
  opts.TwoFAEnabled = true;
  opts.Users.push_back(
      {"carol", "carol-password-1", "super_admin", {}, {}, true, "JBSWY3DPEHPK3PXP"});
  Console c(opts);
  TinyFS secrets(c.dir() / "secrets", 256);
  REQUIRE_MOUNTED(secrets);
  const std::string usersFile = c.dir() / "secrets/admin_users.yaml";
  const std::string cookie = c.Login("alice", "alice-password-1");
  ASSERT_FALSE(cookie.empty());
  const std::string csrf = c.CSRFToken(cookie);

  // alice's enrolment, from the setup page as a browser would post it.
  HttpResponse setup = c.Get("/admin/2fa/setup", cookie);
  ASSERT_EQ(setup.Status, 200);
  const std::string secret = InputValue(setup.Body, "temp_secret");
  while (absl::ToUnixSeconds(absl::Now()) % 30 >= 26) std::this_thread::sleep_for(200ms);
  const std::string confirm = FormEncode({{"csrf_token", InputValue(setup.Body, "csrf_token")},
                                          {"temp_secret", secret},
                                          {"backup_codes", InputValue(setup.Body, "backup_codes")},
                                          {"enrol_seal", InputValue(setup.Body, "enrol_seal")},
                                          {"verify_code", TOTPCode(secret, absl::Now(), 0)}});

  const std::string before = ReadFile(usersFile);
  const auto filesBefore = secrets.Files();
  secrets.FillLeaving(0);
  HttpResponse enrolled = c.PostForm("/admin/2fa/setup", confirm, cookie);
  EXPECT_EQ(enrolled.Status, 500) << enrolled.Raw;
  EXPECT_EQ(enrolled.Body, "Erreur sauvegarde configuration\n");
  HttpResponse reset = c.PostForm(
      "/admin/users/reset-2fa", FormEncode({{"csrf_token", csrf}, {"username", "carol"}}), cookie);
  EXPECT_EQ(reset.Header("Location"), "/admin/users?flash=error&msg=Erreur+sauvegarde");
  EXPECT_EQ(ReadFile(usersFile), before);
  EXPECT_EQ(secrets.Files(), filesBefore);
  EXPECT_TRUE(c.process().WaitForOutput("[admin] save admin config error: write ", 60s));
  EXPECT_THAT(c.process().Output(), HasSubstr("No space left on device"));

  // Room again: the next rewrite goes through and the file loads.
  secrets.Free();
  HttpResponse again = c.PostForm(
      "/admin/users/reset-2fa", FormEncode({{"csrf_token", csrf}, {"username", "carol"}}), cookie);
  EXPECT_THAT(again.Header("Location"), StartsWith("/admin/users?flash=success"));
  auto cfg = users::LoadAdminConfig(usersFile);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  ASSERT_NE(cfg->GetUser("carol"), nullptr);
  EXPECT_FALSE(cfg->GetUser("carol")->TwoFAEnabled);
}

// The database scan of an app with no room left for what it writes: an error message on the
// app's page, and the app's files as they were; with room again, the scan writes them.
TEST(FaultsDisk, ScanOnAFullDiskKeepsTheAppFiles) {
  AppDatabase db("dscan");
  db.Exec(kTables);
  TempDir sockets;
  ConsoleOptions opts;
  opts.DBSocket = sockets / "db.sock";
  Console c(opts);
  const std::string cookie = c.Login("alice", "alice-password-1");
  ASSERT_FALSE(cookie.empty());
  const std::string csrf = c.CSRFToken(cookie);
  const MySQLSettings my = HarnessMySQL();
  HttpResponse created = c.PostForm("/admin/apps/new",
                                    FormEncode({{"csrf_token", csrf},
                                                {"app_name", "scanapp"},
                                                {"base_path", "/scanapp"},
                                                {"hosts", "scanapp.example.com"},
                                                {"db_host", my.Host},
                                                {"db_port", std::to_string(my.Port)},
                                                {"db_user", db.user()},
                                                {"db_name", db.name()},
                                                {"db_password", db.password()}}),
                                    cookie);
  ASSERT_EQ(created.Status, 303) << created.Raw;
  Process trevikDB(TREVIK_DB_BIN,
                   {"-socket", opts.DBSocket, "-config", c.dir() / "config", "-logs-socket", ""});
  ASSERT_TRUE(WaitForSocket(opts.DBSocket, 20s)) << trevikDB.Output();
  TinyFS config(c.dir() / "config", 256);
  REQUIRE_MOUNTED(config);

  const auto before = config.Files();
  config.FillLeaving(0);
  const std::string scan = "/admin/apps/scanapp/scan";
  HttpResponse full = c.PostForm(scan, FormEncode({{"csrf_token", csrf}}), cookie);
  EXPECT_EQ(full.Status, 303);
  EXPECT_THAT(full.Header("Location"),
              StartsWith("/admin/apps/scanapp?flash=error&msg=Erreur+scan%3A+"));
  EXPECT_THAT(full.Header("Location"), HasSubstr("No+space+left+on+device"));
  EXPECT_EQ(config.Files(), before);

  config.Free();
  HttpResponse room = c.PostForm(scan, FormEncode({{"csrf_token", csrf}}), cookie);
  EXPECT_THAT(room.Header("Location"), StartsWith("/admin/apps/scanapp?flash=success"));
  EXPECT_EQ(ReadFile(c.dir() / "config/apps/scanapp/schema.yaml"), kSchemaYAML);
  trevikDB.Stop(SIGTERM);
}

}  // namespace
}  // namespace trevik::testing
