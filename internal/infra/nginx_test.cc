#include "internal/infra/nginx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/infra/ssh.h"
#include "tests/support/ssh.h"

namespace trevik::infra {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reduces each site to name and flag, so one comparison covers content and order.
std::vector<std::pair<std::string, bool>> Pairs(const std::vector<NginxSiteInfo>& sites) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& s : sites) out.emplace_back(s.Name, s.Enabled);
  return out;
}

TEST(MergeNginxListingsTest, AvailableMinusDefaultEnabledByExactName) {
  auto sites = MergeNginxListings("default\nblog\nshop\n", "shop\n");
  EXPECT_EQ(Pairs(sites),
            (std::vector<std::pair<std::string, bool>>{{"blog", false}, {"shop", true}}));
  EXPECT_EQ(sites[1].Config, "");
  EXPECT_FALSE(sites[1].HasSSL);
  EXPECT_THAT(sites[1].Domains, IsEmpty());
  // Blank lines and surrounding blanks are dropped; "default " trimmed is still "default".
  EXPECT_EQ(Pairs(MergeNginxListings("  a.conf \n\n default \nB\n", "a\nb\n")),
            (std::vector<std::pair<std::string, bool>>{{"a.conf", false}, {"B", false}}));
  // A name found only in the enabled listing does not create a site.
  EXPECT_THAT(MergeNginxListings("", "x\n"), IsEmpty());
}

class NginxRemoteTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here. Stopping now leaves root_ empty, which tells TearDown to skip Reset; with an empty
    // root_, Reset would delete /sites-available itself.
    if (HasFatalFailure()) return;
    root_ = testing::StandinDir() + "/nginx";
    Reset();
  }
  void TearDown() override {
    RemoteTest::TearDown();
    if (!root_.empty()) Reset();
    // Removing a file that does not exist is no error, so this suits the tests that never wrote
    // it.
    fs::remove(testing::StandinDir() + "/systemctl-fail");
  }
  // Empty sites directories, as the harness made them.
  void Reset() {
    for (const char* d : {"/sites-available", "/sites-enabled"}) {
      fs::remove_all(root_ + d);
      fs::create_directories(root_ + d);
      // Set explicitly because the process's umask may have narrowed the mode at creation.
      fs::permissions(root_ + d, fs::perms(0755));
    }
  }
  void Site(const std::string& name, const std::string& body) {
    testing::WriteFile(root_ + "/sites-available/" + name, body);
  }
  // The link's name is separate from the site's, so a test can link "shop" as "shop.conf".
  void Enable(const std::string& name, const std::string& as) {
    fs::create_symlink(root_ + "/sites-available/" + name, root_ + "/sites-enabled/" + as);
  }
  // The log is cumulative, so tests compare the count before and after a call instead of expecting
  // a fixed number.
  size_t Reloads() {
    size_t n = 0;
    for (const auto& call : testing::StandinCalls("systemctl.log")) {
      if (call == std::vector<std::string>{"reload", "nginx"}) ++n;
    }
    return n;
  }
  static base::Context Ctx() { return base::Context::WithTimeout(absl::Seconds(15)); }

  std::string root_;
};

const char kGoodSite[] =
    "server {\n    listen 127.0.0.1:18080;\n    server_name shop.example;\n    return 204;\n}\n";

TEST_F(NginxRemoteTest, ListsSites) {
  Site("default", kGoodSite);
  Site("blog", kGoodSite);
  Site("shop", kGoodSite);
  Enable("shop", "shop");
  // Linked as well, to show that "default" stays out of the list even when enabled.
  Enable("default", "default");
  auto sites = client_->ListNginxSites(Ctx());
  ASSERT_TRUE(sites.ok()) << sites.status();
  EXPECT_EQ(Pairs(*sites),
            (std::vector<std::pair<std::string, bool>>{{"blog", false}, {"shop", true}}));

  // A link under another name does not enable the site.
  fs::remove(root_ + "/sites-enabled/shop");
  Enable("shop", "shop.conf");
  sites = client_->ListNginxSites(Ctx());
  ASSERT_TRUE(sites.ok()) << sites.status();
  EXPECT_EQ(Pairs(*sites),
            (std::vector<std::pair<std::string, bool>>{{"blog", false}, {"shop", false}}));

  // No sites-enabled at all: every site is listed, none enabled.
  fs::remove_all(root_ + "/sites-enabled");
  sites = client_->ListNginxSites(Ctx());
  ASSERT_TRUE(sites.ok()) << sites.status();
  EXPECT_EQ(Pairs(*sites),
            (std::vector<std::pair<std::string, bool>>{{"blog", false}, {"shop", false}}));

  // No sites-available: the listing's own error comes back.
  fs::remove_all(root_ + "/sites-available");
  sites = client_->ListNginxSites(Ctx());
  ASSERT_FALSE(sites.ok());
  EXPECT_THAT(std::string(sites.status().message()), StartsWith("list sites-available failed: "));
  EXPECT_THAT(std::string(sites.status().message()), HasSubstr("No such file or directory"));
}

TEST_F(NginxRemoteTest, TestAndReload) {
  Site("shop", kGoodSite);
  Enable("shop", "shop");
  // Shows that the configuration passes by itself, so a failure further down must come from the
  // reload step.
  ASSERT_TRUE(client_->TestNginxConfig(Ctx()).ok());
  size_t before = Reloads();
  absl::Status st = client_->ReloadNginx(Ctx());
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(Reloads(), before + 1);

  // The file's existence is what counts; it is empty. The site is still valid, so the error must
  // have the reload's prefix and not the test's.
  testing::WriteFile(testing::StandinDir() + "/systemctl-fail", "");
  st = client_->ReloadNginx(Ctx());
  EXPECT_THAT(std::string(st.message()), StartsWith("nginx reload failed: Job for nginx.service"));
}

TEST_F(NginxRemoteTest, BrokenConfigIsNeverReloaded) {
  // Uses a directive nginx does not know, and is linked below as an enabled site.
  Site("broken", "server {\n    listen 127.0.0.1:18081;\n    no_such_directive on;\n}\n");
  Enable("broken", "broken");
  absl::Status t = client_->TestNginxConfig(Ctx());
  EXPECT_THAT(std::string(t.message()), StartsWith("nginx config invalid: "));
  EXPECT_THAT(std::string(t.message()), HasSubstr("no_such_directive"));
  size_t before = Reloads();
  absl::Status st = client_->ReloadNginx(Ctx());
  EXPECT_THAT(std::string(st.message()), StartsWith("nginx config invalid: "));
  EXPECT_THAT(std::string(st.message()), HasSubstr("no_such_directive"));
  // An unchanged count shows that systemctl was not called: ReloadNginx returned as soon as its
  // own test failed.
  EXPECT_EQ(Reloads(), before);

  // The command cannot finish in time, so the message has the "nginx test" prefix and does not
  // call the configuration invalid, although the broken site is still enabled.
  EXPECT_EQ(client_->TestNginxConfig(base::Context::WithDeadline(absl::Now() - absl::Seconds(1)))
                .message(),
            "nginx test: deadline exceeded");
}

}  // namespace
}  // namespace trevik::infra
