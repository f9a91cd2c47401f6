/*
 * Runs Registry against app trees written to a temporary directory: a test writes
 * apps/<dir>/app.yaml, calls Load() and then checks its status, the records from GetByApp and the
 * names from Apps(). The tests pin defaults and secret trimming, the error prefix of a failed
 * scan, which directory entries are skipped, what survives a reload, and lookups running while
 * Load() repeats. Lookups come after a first Load(), which fills the registry.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/support.h"

namespace trevik::config {
namespace {

using testing::TempDir;
using testing::WriteFile;

class RegistryTest : public ::testing::Test {
 protected:
  // The `app:` value in the YAML, not dir, is the name GetByApp looks up, so two directories may
  // claim the same app.
  std::string app(const std::string& dir, const std::string& yaml) {
    WriteFile(root_ / ("apps/" + dir + "/app.yaml"), yaml);
    return root_ / ("apps/" + dir);
  }
  TempDir root_;
};

TEST_F(RegistryTest, LoadsAnAppWithDefaultsAndTrimmedSecrets) {
  // Both secrets have blanks and line breaks around them, and the password holds ':' and '@': the
  // ends must be trimmed while the inner characters reach the DSN unescaped.
  WriteFile(root_ / "secrets/shop_db_pass", "  s3cr:et@x\n", 0600);
  WriteFile(root_ / "secrets/shop_jwt", "\tjwt-secret \n\n", 0600);
  app("shop", R"(
app: shop
version: "1.0"
base_path: /shop
hosts: [shop.example.com, www.shop.example.com]
unknown_key: {a: 1}
database:
  host: db.internal
  user: shop_user
  password_file: )" +
                  root_ / "secrets/shop_db_pass" + R"(
  name: shop_db
auth:
  jwt_secret_file: )" +
                  root_ / "secrets/shop_jwt" + R"(
routes:
  - path: /items/{id}
    method: GET
    scenario: show_item
  - path: /items
    method: POST
    scenario: create_item
    auth: true
  - path: /health
    method: GET
    scenario: health
    auth: false
)");
  Registry reg(root_.path());
  ASSERT_TRUE(reg.Load().ok());
  auto c = reg.GetByApp("shop");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Version, "1.0");
  EXPECT_EQ(c->BasePath, "/shop");
  EXPECT_EQ(c->Hosts, (std::vector<std::string>{"shop.example.com", "www.shop.example.com"}));
  // Neither the port nor the expiry is in the YAML, so 3306 and 24h are defaults.
  EXPECT_EQ(c->Database.Port, 3306);
  EXPECT_EQ(c->Auth.JWTExpiry, "24h");
  EXPECT_EQ(c->Database.Password(), "s3cr:et@x");
  EXPECT_EQ(c->Auth.JWTSecret(), "jwt-secret");
  EXPECT_EQ(c->Database.DSN(),
            "shop_user:s3cr:et@x@tcp(db.internal:3306)/shop_db?parseTime=true&charset=utf8mb4");
  ASSERT_EQ(c->Routes.size(), 3u);
  EXPECT_EQ(c->Routes[0].Path, "/items/{id}");
  EXPECT_EQ(c->Routes[0].Auth, std::nullopt);  // not stated
  EXPECT_EQ(c->Routes[1].Auth, std::optional<bool>(true));
  EXPECT_EQ(c->Routes[2].Auth, std::optional<bool>(false));
  EXPECT_EQ(reg.Apps(), std::vector<std::string>{"shop"});
}

TEST_F(RegistryTest, BrokenAppsStopTheScanNamingTheirDirectory) {
  // Only the prefix is compared, so the detail behind it may vary. The first case shows that a
  // quoted "3306" is text and is refused as a port, not converted.
  struct Case {
    std::string yaml;
    std::string wantPrefix;
  } cases[] = {
      {"app: b\ndatabase:\n  port: \"3306\"\n", "load b: yaml: "},
      {"app: b\ndatabase:\n  port: abc\n", "load b: yaml: "},
      {"app: b\ndatabase:\n  password_file: /nonexistent/pass\n",
       "load b: read db password file: "},
      {"app: b\nauth:\n  jwt_secret_file: /nonexistent/jwt\n", "load b: read jwt secret file: "},
      {"app: [unclosed\n", "load b: "},
      {"app: b\nroutes:\n  - path: /x\n    auth: maybe\n", "load b: yaml: "},
  };
  for (const auto& c : cases) {
    TempDir root;
    WriteFile(root / "apps/a/app.yaml", "app: a\n");
    WriteFile(root / "apps/b/app.yaml", c.yaml);
    WriteFile(root / "apps/c/app.yaml", "app: c\n");
    Registry reg(root.path());
    auto s = reg.Load();
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(std::string(s.message()).rfind(c.wantPrefix, 0), 0u) << s;
    // Apps before the broken one stay loaded, the ones after are not reached.
    EXPECT_NE(reg.GetByApp("a"), nullptr);
    EXPECT_EQ(reg.GetByApp("c"), nullptr);
  }
}

TEST_F(RegistryTest, SkipsWhatIsNoAppAndKeepsTheLastOfDuplicates) {
  // Directories a and b both claim x. The record of b replaces that of a, and neither the repeated
  // name nor the shared host h1 is an error.
  app("a", "app: x\nversion: from-a\nhosts: [h1]\n");
  app("b", "app: x\nversion: from-b\nhosts: [h1]\n");
  WriteFile(root_ / "apps/plainfile", "app: nope\n");
  WriteFile(root_ / "apps/noyaml/readme", "nothing here");
  // The dir argument leads out of apps/, so this app is reachable through the link alone; its
  // absence from Apps() shows that a symlinked directory is not taken as an app.
  std::string real = app("../elsewhere", "app: linked\n");
  ASSERT_EQ(::symlink(real.c_str(), (root_ / "apps/linked").c_str()), 0);
  Registry reg(root_.path());
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(reg.Apps(), std::vector<std::string>{"x"});
  EXPECT_EQ(reg.GetByApp("x")->Version, "from-b");
}

TEST_F(RegistryTest, ReloadAddsAndReplacesButNeverRemoves) {
  app("one", "app: one\nversion: v1\n");
  Registry reg(root_.path());
  ASSERT_TRUE(reg.Load().ok());
  auto before = reg.GetByApp("one");
  // App one is gone from disk before the second Load(), yet its record must still be found.
  std::filesystem::remove_all(root_ / "apps/one");
  app("two", "app: two\n");
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_NE(reg.GetByApp("one"), nullptr);
  EXPECT_NE(reg.GetByApp("two"), nullptr);
  app("two", "app: two\nversion: v2\n");
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(reg.GetByApp("two")->Version, "v2");
  EXPECT_EQ(before->Version, "v1");  // a record handed out stays as it was
}

TEST_F(RegistryTest, MissingAppsDirectory) {
  Registry reg(root_ / "nothing");
  auto s = reg.Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.message()).rfind("read apps dir: ", 0), 0u) << s;
}

TEST_F(RegistryTest, ConcurrentReadersDuringReloads) {
  for (int i = 0; i < 20; ++i)
    app("app" + std::to_string(i), "app: app" + std::to_string(i) + "\n");
  Registry reg(root_.path());
  ASSERT_TRUE(reg.Load().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // A true comparison adds 1, so misses counts lookups that lacked an app or saw a list of
        // another length. A reload that emptied the registry before refilling it would show up
        // here.
        for (int i = 0; i < 20; ++i) misses += reg.GetByApp("app" + std::to_string(i)) == nullptr;
        misses += reg.Apps().size() != 20;
      }
    });
  }
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(reg.Load().ok());
  // The readers loop until stop is set, so this must come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace trevik::config
