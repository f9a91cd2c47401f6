#include "internal/infra/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "absl/strings/str_cat.h"
#include "tests/support/ssh.h"
#include "tests/support/support.h"

namespace trevik::infra {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port where nobody listens.
int DeadPort() {
  // The port in `sa` stays zero, so bind lets the kernel choose a free one and getsockname reads
  // it back. listen is never called and the socket is closed before returning, which is why a dial
  // to this port fails at once instead of waiting for a timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Each test gets its own database file and its own pool, so rows and connections never carry over
// from one test to the next.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_SERVER();
    // Done before the store and pool exist, so that files left by an earlier run cannot change
    // what the remote commands answer.
    testing::ResetStandins();
    auto store = Store::Open(dir_ / "infra.db");
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = std::move(*store);
    pool_ = NewSSHPool(absl::Seconds(10), Env("TREVIK_TEST_SSH_KNOWN_HOSTS"));
  }
  void TearDown() override {
    // The pool may still be null here: a failed ASSERT in SetUp returns before it is created, and
    // googletest runs TearDown all the same.
    if (pool_) pool_->CloseAll();
    testing::ResetStandins();
  }

  // The harness's server stored with the given flags.
  Server AddServer(const std::string& name, bool incus, bool nginx) {
    // The tests rely on CreateServer writing the new row's ID into `s`, so the copy returned here
    // can be passed straight to the actions and to Reload.
    Server s = testing::TestServer(0);
    s.Name = name;
    s.HasIncus = incus;
    s.HasNginx = nginx;
    EXPECT_TRUE(store_->CreateServer(s).ok());
    return s;
  }
  // Reads the row again, because the actions write to the Store and not to the caller's copy. A
  // failed lookup is recorded and gives an empty Server, so the caller's comparison goes on
  // without dereferencing an empty optional.
  Server Reload(const Server& s) {
    auto got = store_->GetServer(s.ID);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : Server{};
  }
  // Keyed by Incus name, the name by which a synchronisation recognises a container it already
  // knows, not by the display name, which may differ.
  std::map<std::string, Container> Containers(int64_t serverID) {
    std::map<std::string, Container> out;
    auto list = store_->ListContainersByServer(serverID);
    EXPECT_TRUE(list.ok()) << list.status();
    if (list.ok()) {
      for (const Container& c : *list) out[c.IncusName] = c;
    }
    return out;
  }
  // Keyed by Domain, which for an imported site holds the file name: a file "shop" whose
  // server_name is shop.example is found under "shop".
  std::map<std::string, NginxConfig> Sites(int64_t serverID) {
    std::map<std::string, NginxConfig> out;
    auto list = store_->ListNginxConfigsByServer(serverID);
    EXPECT_TRUE(list.ok()) << list.status();
    if (list.ok()) {
      for (const NginxConfig& n : *list) out[n.Domain] = n;
    }
    return out;
  }
  // `path` is appended as it is, so it must begin with a slash.
  std::string Remote(const std::string& path) const { return testing::StandinDir() + path; }

  // Members are destroyed in reverse order, so the pool and the store go before the directory
  // holding the database file.
  trevik::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<SSHPool> pool_;
};

// For actions that were carried out, whether they succeeded or not; refused ones are checked
// separately. The message must match exactly, and an audit record must be present exactly when the
// action succeeded.
void ExpectFlash(const ActionOutcome& o, int64_t serverID, bool success,
                 const std::string& message) {
  EXPECT_TRUE(o.Refused.ok()) << o.Refused;
  EXPECT_EQ(o.ServerID, serverID);
  EXPECT_EQ(o.Success, success) << o.Message;
  EXPECT_EQ(o.Message, message);
  EXPECT_EQ(o.Audit.has_value(), success);
}

TEST_F(ActionsTest, TestSSHOfflineThenOnline) {
  Server s = AddServer("loop", false, false);
  Server deadRecord = testing::TestServer(0);
  deadRecord.Name = "dead";
  deadRecord.SSHPort = DeadPort();
  ASSERT_TRUE(store_->CreateServer(deadRecord).ok());

  // The context given has no deadline, so the time limits at work are those of the action and of
  // the pool.
  ActionOutcome off = TestServerSSH(base::Context(), *store_, *pool_, deadRecord.ID);
  EXPECT_FALSE(off.Success);
  // Only the prefix is compared, since the rest is the system's own wording of the connection
  // error.
  EXPECT_THAT(off.Message, StartsWith(absl::StrCat(
                               "Erreur SSH: ssh dial 127.0.0.1:", deadRecord.SSHPort, ": ")));
  EXPECT_FALSE(off.Audit.has_value());
  EXPECT_EQ(Reload(deadRecord).Status, "offline");

  ActionOutcome on = TestServerSSH(base::Context(), *store_, *pool_, s.ID);
  ASSERT_TRUE(on.Success) << on.Message;
  EXPECT_EQ(on.ServerID, s.ID);
  EXPECT_THAT(on.Message, StartsWith("Connexion OK: "));
  EXPECT_THAT(on.Message, HasSubstr("load average"));  // the uptime line
  EXPECT_EQ(Reload(s).Status, "online");
  ASSERT_TRUE(on.Audit.has_value());
  EXPECT_EQ(on.Audit->Action, "test_ssh");
  EXPECT_EQ(on.Audit->AppID, "loop");
  // The audit record holds the bare command output: the message minus its "Connexion OK: " prefix.
  EXPECT_EQ(on.Audit->Details["result"], on.Message.substr(std::string("Connexion OK: ").size()));

  // A test command that fails sets the server offline again and shows the command's error.
  testing::WriteFile(Remote("/hostname.fail"), "a & b # 100% + café\n");
  // The planted text is full of characters that have a meaning in a URL. The outcome must carry
  // them raw, trailing newline included, because encoding belongs to whoever builds the redirect.
  ActionOutcome failed = TestServerSSH(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(failed, s.ID, false,
              "Erreur commande: command failed (exit 3): a & b # 100% + café\n");
  EXPECT_EQ(Reload(s).Status, "offline");

  // No row has this ID, so the answer is a refusal and not a failed action.
  ActionOutcome missing = TestServerSSH(base::Context(), *store_, *pool_, 9999);
  EXPECT_EQ(missing.Refused.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.Refused.message(), "Server not found");
}

TEST_F(ActionsTest, ServersWithoutTheFlagOrUnreachableTouchNothing) {
  Server plain = AddServer("plain", false, false);
  // Must exist before the actions run, as the log lines checked at the end of the test are written
  // during the calls.
  trevik::testing::LogCapture log;
  ExpectFlash(SyncServerContainers(base::Context(), *store_, *pool_, plain.ID), plain.ID, false,
              "Incus non activé");
  ExpectFlash(SyncServerSites(base::Context(), *store_, *pool_, plain.ID), plain.ID, false,
              "Nginx non activé");
  ExpectFlash(ReloadServerNginx(base::Context(), *store_, *pool_, plain.ID), plain.ID, false,
              "Nginx non activé");
  EXPECT_EQ(pool_->size(), 0u);  // not even a connection was made
  EXPECT_TRUE(Containers(plain.ID).empty());

  // Every action but the test shows "Erreur SSH" with the cause, cut short, logs it whole, and
  // leaves the status.
  Server gone = testing::TestServer(0);
  gone.Name = "gone";
  gone.SSHPort = DeadPort();
  gone.HasIncus = gone.HasNginx = true;
  ASSERT_TRUE(store_->CreateServer(gone).ok());
  Container c;
  c.ServerID = gone.ID;
  c.Name = c.IncusName = "web";
  ASSERT_TRUE(store_->CreateContainer(c).ok());
  // The four outcomes are all computed, in this order, before the first pass through the loop. The
  // checks of the stored statuses after it therefore cover the four actions together.
  for (const ActionOutcome& o :
       {SyncServerContainers(base::Context(), *store_, *pool_, gone.ID),
        SyncServerSites(base::Context(), *store_, *pool_, gone.ID),
        ReloadServerNginx(base::Context(), *store_, *pool_, gone.ID),
        RunContainerAction(base::Context(), *store_, *pool_, c.ID, "start")}) {
    EXPECT_FALSE(o.Success);
    EXPECT_EQ(o.ServerID, gone.ID);
    EXPECT_FALSE(o.Audit.has_value());
    EXPECT_THAT(o.Message,
                StartsWith(absl::StrCat("Erreur SSH: ssh dial 127.0.0.1:", gone.SSHPort, ": ")));
    // The cause shown after the prefix is limited to 200 bytes; the limit does not count the
    // prefix itself.
    EXPECT_LE(o.Message.size(), std::string_view("Erreur SSH: ").size() + 200);
  }
  EXPECT_EQ(Reload(gone).Status, "unknown");
  // A container's status follows an action that worked. Here the start never reached the server,
  // so the row keeps what it had.
  EXPECT_EQ(Containers(gone.ID)["web"].Status, "unknown");
  EXPECT_TRUE(log.Has(absl::StrCat(
      "sync containers: ssh error on server gone: ssh dial 127.0.0.1:", gone.SSHPort, ": ")));
  EXPECT_TRUE(log.Has("container action: ssh error on server gone: ssh dial"));
}

TEST_F(ActionsTest, SyncContainersInsertsOnceThenRefreshesStates) {
  Server s = AddServer("incus-host", true, false);
  ActionOutcome first = SyncServerContainers(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(first, s.ID, true, "Sync OK: 3 nouveaux containers");
  EXPECT_EQ(first.Audit->Action, "sync_containers");
  EXPECT_EQ(first.Audit->AppID, "incus-host");
  // "synced" counts the rows inserted and "total" the containers Incus listed. They are equal here
  // because the database was empty.
  EXPECT_EQ(first.Audit->Details, (nlohmann::json{{"synced", 3}, {"total", 3}}));
  auto rows = Containers(s.ID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["web"].Name, "web");
  EXPECT_EQ(rows["web"].Status, "running");
  EXPECT_EQ(rows["web"].IP, "10.10.0.5");
  EXPECT_EQ(rows["web"].Image, "Debian bookworm amd64 (20250101_05:24)");
  EXPECT_EQ(rows["web"].VpnIP, "");
  EXPECT_EQ(rows["db"].Status, "stopped");
  EXPECT_EQ(rows["db"].IP, "");
  EXPECT_EQ(rows["vm1"].Status, "unknown");  // Incus says "Frozen"

  // Incus now reports web stopped and no longer lists db: web's status follows, nothing else
  // of it changes, db stays as it was.
  testing::WriteFile(Remote("/incus-list.json"), R"([
    {"name":"web","status":"Stopped","config":{"image.description":"Other"},
     "state":{"network":{"eth0":{"addresses":[
        {"family":"inet","address":"10.99.0.1","scope":"global"}]}}}},
    {"name":"vm1","status":"Running"}])");
  ActionOutcome second = SyncServerContainers(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(second, s.ID, true, "Sync OK: 0 nouveaux containers");
  // "total" is 2 although three rows are stored: db is no longer listed, so it is not counted.
  // "synced" is 0 because web and vm1 were both known.
  EXPECT_EQ(second.Audit->Details, (nlohmann::json{{"synced", 0}, {"total", 2}}));
  auto after = Containers(s.ID);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after["web"].Status, "stopped");
  EXPECT_EQ(after["web"].IP, "10.10.0.5");
  EXPECT_EQ(after["web"].Image, "Debian bookworm amd64 (20250101_05:24)");
  EXPECT_EQ(after["web"].ID, rows["web"].ID);
  // The same row went from "unknown" to "running" once Incus reported a state that has a
  // counterpart in the database.
  EXPECT_EQ(after["vm1"].Status, "running");
  EXPECT_EQ(after["db"].Status, "stopped");

  fs::remove(Remote("/incus-list.json"));
  testing::WriteFile(Remote("/incus-list.fail"), "Error: Failed to connect to local daemon\n");
  // The message is built in layers: the command's own output, "incus list failed: " from the
  // client, then "Erreur Incus: " from the action.
  ExpectFlash(SyncServerContainers(base::Context(), *store_, *pool_, s.ID), s.ID, false,
              "Erreur Incus: incus list failed: Error: Failed to connect to local daemon\n");
}

TEST_F(ActionsTest, ContainerActions) {
  Server s = AddServer("incus-host", false, false);  // the flag is not consulted here
  Container db;
  // Name and IncusName differ on purpose: the message and the audit record must show the first,
  // while the remote command must be given the second.
  db.ServerID = s.ID;
  db.Name = "Base de données";
  db.IncusName = "db";
  db.Status = "stopped";
  ASSERT_TRUE(store_->CreateContainer(db).ok());
  Container ghost;
  ghost.ServerID = s.ID;
  ghost.Name = ghost.IncusName = "missing-ghost";
  ghost.Status = "stopped";
  ASSERT_TRUE(store_->CreateContainer(ghost).ok());

  // The action word is checked before anything is looked up.
  for (const char* bad : {"", "START", "delete", "start ", "stop;reboot"}) {
    // No container has this ID, so looking it up first would answer NotFound; InvalidArgument
    // proves that the word was checked earlier. "start " and "stop;reboot" show that the whole
    // word must match, not just its beginning.
    ActionOutcome o = RunContainerAction(base::Context(), *store_, *pool_, 424242, bad);
    EXPECT_EQ(o.Refused.code(), absl::StatusCode::kInvalidArgument) << bad;
    EXPECT_EQ(o.Refused.message(), "Invalid action") << bad;
  }
  ActionOutcome none = RunContainerAction(base::Context(), *store_, *pool_, 424242, "start");
  EXPECT_EQ(none.Refused.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(none.Refused.message(), "Container not found");

  // The order matters: db begins as "stopped", so each of the three steps flips its status, and a
  // write that was missed would leave the previous value and fail the check.
  struct Case {
    const char* action;
    const char* status;
  } cases[] = {{"start", "running"}, {"stop", "stopped"}, {"restart", "running"}};
  for (const Case& c : cases) {
    ActionOutcome o = RunContainerAction(base::Context(), *store_, *pool_, db.ID, c.action);
    ExpectFlash(o, s.ID, true, absl::StrCat("Container Base de données: ", c.action, " OK"));
    EXPECT_EQ(o.Audit->Action, absl::StrCat("container_", c.action));
    EXPECT_EQ(o.Audit->AppID, "Base de données");
    EXPECT_EQ(o.Audit->Details, (nlohmann::json{{"server", "incus-host"}}));
    EXPECT_EQ(Containers(s.ID)["db"].Status, c.status) << c.action;
    // The state file is written on the remote side, so it shows that the command really ran for
    // "db", not only that the row was updated. Wrapping "stop" in std::string compares the text
    // instead of two pointers.
    EXPECT_EQ(testing::ReadFile(Remote("/incus-state.db")),
              c.action == std::string("stop") ? "Stopped\n" : "Running\n");
  }

  // Incus refuses: the status stays, the error is shown with the action word.
  ActionOutcome refused = RunContainerAction(base::Context(), *store_, *pool_, ghost.ID, "start");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ServerID, s.ID);
  EXPECT_THAT(refused.Message,
              StartsWith("Erreur start: incus start missing-ghost failed: Error: Failed to fetch "
                         "instance \"missing-ghost\""));
  // The status is written only after the command succeeded, so a refused start leaves "stopped".
  EXPECT_EQ(Containers(s.ID)["missing-ghost"].Status, "stopped");

  // A container whose server row is gone.
  ASSERT_TRUE(store_->DeleteServer(s.ID).ok());
  // The refusal names the container, not the server, although the server is the row that was
  // deleted.
  EXPECT_EQ(RunContainerAction(base::Context(), *store_, *pool_, db.ID, "start").Refused.message(),
            "Container not found");
}

TEST_F(ActionsTest, NginxSyncAndReload) {
  Server s = AddServer("web-host", false, true);
  const std::string root = Remote("/nginx");
  const std::string good =
      "server {\n    listen 127.0.0.1:18090;\n    server_name shop.example;\n    return 204;\n}\n";
  // "default" is there to be left out: of these three files, the synchronisation below imports two
  // and does not count the third in "total" either.
  for (const char* name : {"default", "blog", "shop"}) {
    testing::WriteFile(root + "/sites-available/" + name, good);
  }
  // A site counts as enabled through its entry in sites-enabled. Only shop has one at first, hence
  // "active" for shop and "inactive" for blog.
  fs::create_symlink(root + "/sites-available/shop", root + "/sites-enabled/shop");

  ActionOutcome first = SyncServerSites(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(first, s.ID, true, "Sync OK: 2 nouveaux sites");
  EXPECT_EQ(first.Audit->Action, "sync_nginx");
  EXPECT_EQ(first.Audit->Details, (nlohmann::json{{"synced", 2}, {"total", 2}}));
  auto sites = Sites(s.ID);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites["blog"].Status, "inactive");
  EXPECT_EQ(sites["shop"].Status, "active");
  EXPECT_EQ(sites["shop"].Type, "proxy");
  EXPECT_FALSE(sites["shop"].SSLEnabled);
  EXPECT_EQ(sites["shop"].Upstream, "");

  fs::create_symlink(root + "/sites-available/blog", root + "/sites-enabled/blog");
  ActionOutcome second = SyncServerSites(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(second, s.ID, true, "Sync OK: 0 nouveaux sites");
  auto after = Sites(s.ID);
  EXPECT_EQ(after["blog"].Status, "active");
  // The unchanged ID shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(after["blog"].ID, sites["blog"].ID);

  // Counts the logged systemctl calls with exactly two arguments, which is the form a reload
  // takes. The log may already hold calls, so the checks compare with a count taken beforehand.
  auto reloads = [] {
    size_t n = 0;
    for (const auto& call : testing::StandinCalls("systemctl.log")) n += call.size() == 2;
    return n;
  };
  // A configuration that fails the test is not reloaded.
  testing::WriteFile(root + "/sites-available/broken", "server {\n    bogus_directive on;\n}\n");
  fs::create_symlink(root + "/sites-available/broken", root + "/sites-enabled/broken");
  size_t before = reloads();
  ActionOutcome bad = ReloadServerNginx(base::Context(), *store_, *pool_, s.ID);
  EXPECT_FALSE(bad.Success);
  EXPECT_THAT(bad.Message, StartsWith("Erreur reload: nginx config invalid: "));
  EXPECT_THAT(bad.Message, HasSubstr("bogus_directive"));
  EXPECT_EQ(reloads(), before);

  // Removing the link is enough: the broken file stays in sites-available, but the configuration
  // test no longer reads it.
  fs::remove(root + "/sites-enabled/broken");
  ActionOutcome ok = ReloadServerNginx(base::Context(), *store_, *pool_, s.ID);
  ExpectFlash(ok, s.ID, true, "Nginx rechargé");
  EXPECT_EQ(ok.Audit->Action, "nginx_reload");
  EXPECT_TRUE(ok.Audit->Details.is_null());
  EXPECT_EQ(reloads(), before + 1);

  // A missing directory must be reported as an error, not taken for a server without sites.
  fs::remove_all(root + "/sites-available");
  ActionOutcome gone = SyncServerSites(base::Context(), *store_, *pool_, s.ID);
  EXPECT_FALSE(gone.Success);
  EXPECT_THAT(gone.Message, StartsWith("Erreur liste sites: list sites-available failed: "));
}

// The limit counts bytes, and "…" takes three of them. With a limit of 8, "abcdefghi" (9 bytes)
// keeps 5 bytes and becomes "abcde…". In "abcdéfgh" (also 9 bytes) those 5 would end inside the
// two-byte é, so only "abcd" is kept. With a limit of 2 the ellipsis itself does not fit and the
// result is empty.
TEST(CapFlashMessageTest, ValidUTF8AndBounded) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"Sync OK", 1024, "Sync OK"},
      {"", 1024, ""},
      {"café & co", 1024, "café & co"},
      {"bad \xFF byte", 1024, "bad \xEF\xBF\xBD byte"},
      {"cut \xC3", 1024, "cut \xEF\xBF\xBD"},                          // truncated sequence
      {"\xC0\xAF", 1024, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", 1024, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", 1024, "\xF0\x9F\x98\x80"},                  // 4-byte character kept
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcde…"},
      {"abcdéfgh", 8, "abcd…"},  // é would straddle the cut
      {"abcdéfghi", 9, "abcdé…"},
      {"abcdef", 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CapFlashMessage(c.in, c.max), c.want) << c.in;

  // 10,242 bytes in all, capped with the default limit: 1,021 letters and the 3-byte ellipsis make
  // 1,024. The lower bound leaves room for a cut that has to step back to the start of a
  // character.
  std::string huge(10 * 1024, 'x');
  huge += "é";
  std::string capped = CapFlashMessage(huge);
  EXPECT_LE(capped.size(), kMaxFlashBytes);
  EXPECT_GE(capped.size(), kMaxFlashBytes - 3);
  EXPECT_THAT(capped, ::testing::EndsWith("…"));
}

}  // namespace
}  // namespace trevik::infra
