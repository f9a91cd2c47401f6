// The Infra section of trevik-admin over real HTTP, against the harness's loopback sshd with
// the stand-in incus and systemctl first on the remote PATH and a real nginx -t: servers
// added, tested, synchronised, driven and deleted through the pages' own forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "internal/web/url.h"
#include "tests/admin_support.h"
#include "tests/support/ssh.h"

namespace trevik::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The query value `name` of a redirect target, decoded.
std::string QueryValue(const std::string& target, const std::string& name) {
  // Only the part after the question mark is parsed. A target without a query, or with one that
  // does not parse, gives an empty string, so a caller's expectation fails on the value.
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  auto values = web::ParseQuery(target.substr(q + 1));
  return values.ok() ? web::FirstValue(*values, name) : "";
}

// What a browser sends for a form value.
std::string Enc(const std::string& v) { return web::QueryEscape(v); }

// The HTML text of `s` as the templates escape it.
std::string Html(const std::string& s) {
  // The loop walks the input and appends to a separate string, so an ampersand that belongs to a
  // replacement is never escaped a second time.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class InfraConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_SERVER();
    ResetStandins();
    console_ = std::make_unique<Console>();
    // The console's known-hosts file: the harness's server, as an operator adds it.
    fs::copy_file(Env("TREVIK_TEST_SSH_KNOWN_HOSTS"), console_->dir() / "known_hosts",
                  fs::copy_options::overwrite_existing);
    cookie_ = console_->Login("alice", "alice-password-1");
    ASSERT_FALSE(cookie_.empty());
    csrf_ = console_->CSRFToken(cookie_);
    ASSERT_FALSE(csrf_.empty());
  }
  void TearDown() override { ResetStandins(); }

  HttpResponse Get(const std::string& target) { return console_->Get(target, cookie_); }
  HttpResponse Post(const std::string& target, const std::string& form = "") {
    return console_->PostForm(target, "csrf_token=" + csrf_ + (form.empty() ? "" : "&" + form),
                              cookie_);
  }
  // Adds a server through the form and returns its id, read from its card's link.
  int64_t AddServer(const std::string& name, bool incus, bool nginx, int port = 0) {
    std::string form = absl::StrCat(
        "name=", Enc(name), "&host=", Enc(Env("TREVIK_TEST_SSH_HOST")),
        "&vpn_ip=&ssh_port=", port == 0 ? Env("TREVIK_TEST_SSH_PORT") : std::to_string(port),
        "&ssh_user=", Enc(Env("TREVIK_TEST_SSH_USER")),
        "&ssh_key_file=", Enc(Env("TREVIK_TEST_SSH_KEY")), incus ? "&has_incus=on" : "",
        nginx ? "&has_nginx=on" : "");
    HttpResponse res = Post("/admin/infra/servers/new", form);
    EXPECT_EQ(res.Status, 303) << res.Body;
    EXPECT_EQ(res.Header("Location"), "/admin/infra?flash=success&msg=Serveur+cr%C3%A9%C3%A9");
    return IDOf(name);
  }
  // The id on the "Détails" link of the card named `name` (0 when there is none).
  int64_t IDOf(const std::string& name) {
    const std::string page = Get("/admin/infra").Body;
    const size_t at = page.find("<h2 class=\"card-title\">" + Html(name) + "</h2>");
    if (at == std::string::npos) return 0;
    const std::string rest = page.substr(at);
    std::smatch m;
    return std::regex_search(rest, m, std::regex(R"re(href="/admin/infra/servers/(\d+)")re"))
               ? std::stoll(m[1])
               : 0;
  }
  // Posts an action and returns the flash of its redirect, after checking where it leads.
  std::pair<std::string, std::string> Act(const std::string& path, int64_t serverID,
                                          const std::string& form = "") {
    HttpResponse res = Post(path, form);
    EXPECT_EQ(res.Status, 303) << path << ": " << res.Body;
    std::string loc = res.Header("Location");
    EXPECT_THAT(loc, StartsWith(absl::StrCat("/admin/infra/servers/", serverID, "?flash=")));
    return {QueryValue(loc, "flash"), QueryValue(loc, "msg")};
  }
  std::string Detail(int64_t id) { return Get(absl::StrCat("/admin/infra/servers/", id)).Body; }
  static std::string ServerPath(int64_t id, const std::string& action) {
    return absl::StrCat("/admin/infra/servers/", id, "/", action);
  }

  std::unique_ptr<Console> console_;
  std::string cookie_, csrf_;
};

TEST_F(InfraConsoleTest, OnlySuperAdminsReachTheSection) {
  std::string bob = console_->Login("bob", "bob-password-1");
  ASSERT_FALSE(bob.empty());
  std::string bobCSRF = console_->CSRFToken(bob);
  for (const char* path : {"/admin/infra", "/admin/infra/servers/new", "/admin/infra/servers/1",
                           "/admin/api/infra/status"}) {
    HttpResponse res = console_->Get(path, bob);
    EXPECT_EQ(res.Status, 403) << path;
    EXPECT_EQ(res.Body, "Forbidden\n") << path;
  }
  for (const char* path :
       {"/admin/infra/servers/new", "/admin/infra/servers/1/delete",
        "/admin/infra/servers/1/test-ssh", "/admin/infra/servers/1/sync-containers",
        "/admin/infra/servers/1/sync-nginx", "/admin/infra/servers/1/nginx-reload",
        "/admin/infra/containers/1/action"}) {
    HttpResponse res = console_->PostForm(path, "csrf_token=" + bobCSRF + "&name=x&host=y", bob);
    EXPECT_EQ(res.Status, 403) << path;
  }
  EXPECT_THAT(Get("/admin/infra").Body, HasSubstr("Aucun serveur configuré."));
}

TEST_F(InfraConsoleTest, CreateListAndBadInput) {
  // An empty page first.
  HttpResponse empty = Get("/admin/infra");
  ASSERT_EQ(empty.Status, 200);
  EXPECT_THAT(empty.Body,
              HasSubstr("Gestion des serveurs, containers Incus et configurations Nginx."));
  EXPECT_THAT(empty.Body, HasSubstr("Aucun serveur configuré."));
  EXPECT_THAT(empty.Body, HasSubstr(R"(href="/admin/infra/servers/new")"));
  HttpResponse form = Get("/admin/infra/servers/new");
  EXPECT_THAT(form.Body, HasSubstr("Ajoutez un serveur pour le gérer depuis l'interface admin."));
  EXPECT_THAT(form.Body, HasSubstr("name=\"csrf_token\" value=\"" + csrf_ + "\""));

  struct PortCase {
    const char* sent;
    int stored;
  } ports[] = {{"", 22}, {"abc", 22}, {"0", 22}, {"70000", 22}, {"-5", 22}, {"2222", 2222}};
  int n = 0;
  for (const PortCase& p : ports) {
    std::string name = absl::StrCat("srv-", n++);
    HttpResponse res = Post("/admin/infra/servers/new",
                            absl::StrCat("name=", name, "&host=10.0.0.", n, "&ssh_port=", p.sent,
                                         "&ssh_user=deploy&ssh_key_file=%2Fk&has_incus=yes"));
    ASSERT_EQ(res.Status, 303) << p.sent;
    std::string page = Detail(IDOf(name));
    EXPECT_THAT(page, HasSubstr(absl::StrCat("deploy@10.0.0.", n, ":", p.stored))) << p.sent;
    // "yes" is not a ticked checkbox: only the Informations card.
    EXPECT_THAT(page, HasSubstr("Informations"));
    EXPECT_THAT(page, Not(HasSubstr("Containers Incus")));
    EXPECT_THAT(page, Not(HasSubstr("Sites Nginx")));
    EXPECT_THAT(page, Not(HasSubstr("VPN IP")));
    EXPECT_THAT(page, HasSubstr(R"(<span class="badge badge-muted">?</span>)"));
  }

  HttpResponse list = Get("/admin/infra?flash=error&msg=Oups");
  EXPECT_THAT(
      list.Body,
      HasSubstr(
          R"(<div class="flash-box flash-box-error" role="alert" data-message><span class="message-text">Oups</span>)"));
  EXPECT_THAT(list.Body, Not(HasSubstr("VPN IP")));
  EXPECT_THAT(list.Body, HasSubstr("Host&nbsp;: 10.0.0.1"));

  struct Bad {
    std::string form;
    int status;
    std::string body;
  } bad[] = {
      {"name=&host=h", 400, "Nom et host requis\n"},
      {"name=n&host=", 400, "Nom et host requis\n"},
      // A name already taken is the operator's to correct: 400, not the server fault it was.
      {"name=srv-0&host=h", 400, "Un serveur de ce nom existe déjà\n"},
  };
  for (const Bad& b : bad) {
    HttpResponse res = Post("/admin/infra/servers/new", b.form);
    EXPECT_EQ(res.Status, b.status) << b.form;
    EXPECT_EQ(res.Body, b.body) << b.form;
  }
  // A browser gets the form again, with what was typed and the message beside the field.
  HttpResponse again = console_->PostForm(
      "/admin/infra/servers/new",
      "csrf_token=" + csrf_ + "&name=srv-0&host=typed.example&ssh_port=2222&has_nginx=on", cookie_,
      "127.0.0.1", {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(again.Status, 400);
  EXPECT_THAT(again.Body, HasSubstr("<small id=\"name-error\" class=\"field-error\">Un serveur de "
                                    "ce nom existe déjà</small>"));
  EXPECT_THAT(again.Body, HasSubstr("value=\"typed.example\""));
  EXPECT_THAT(again.Body, HasSubstr("value=\"2222\""));
  EXPECT_THAT(again.Body, HasSubstr("name=\"has_nginx\" checked"));
  // A form that cannot be read (the token comes in the header instead).
  HttpResponse unreadable = console_->PostForm("/admin/infra/servers/new", "name=%zz&host=h",
                                               cookie_, "127.0.0.1", {{"X-CSRF-Token", csrf_}});
  EXPECT_EQ(unreadable.Status, 400);
  EXPECT_EQ(unreadable.Body, "Bad Request\n");
  // The taken name was answered as the operator's mistake, not logged as a fault (the line
  // would have been written before the answer went out).
  EXPECT_THAT(console_->process().Output(), Not(HasSubstr("[admin] create server error")));

  // Every route with an id refuses one that is not a decimal 64-bit integer.
  for (const char* id : {"abc", "1.5", "%20", "99999999999999999999", "0x10", "7abc", "-"}) {
    HttpResponse res = Get(absl::StrCat("/admin/infra/servers/", id));
    EXPECT_EQ(res.Status, 400) << id;
    EXPECT_EQ(res.Body, "Invalid server ID\n") << id;
    for (const char* action :
         {"delete", "test-ssh", "sync-containers", "sync-nginx", "nginx-reload"}) {
      HttpResponse a = Post(absl::StrCat("/admin/infra/servers/", id, "/", action));
      EXPECT_EQ(a.Status, 400) << id << " " << action;
      EXPECT_EQ(a.Body, "Invalid server ID\n") << id << " " << action;
    }
    HttpResponse c = Post(absl::StrCat("/admin/infra/containers/", id, "/action"), "action=start");
    EXPECT_EQ(c.Status, 400) << id;
    EXPECT_EQ(c.Body, "Invalid container ID\n") << id;
  }
  EXPECT_EQ(Get("/admin/infra/servers/424242").Status, 404);
  EXPECT_EQ(Get("/admin/infra/servers/424242").Body, "Server not found\n");
  EXPECT_EQ(Post("/admin/infra/servers/424242/sync-containers").Body, "Server not found\n");
  EXPECT_EQ(Post("/admin/infra/servers/424242/delete").Body, "Server not found\n");
  EXPECT_EQ(Post("/admin/infra/containers/424242/action", "action=explode").Body,
            "Invalid action\n");
  EXPECT_EQ(Post("/admin/infra/containers/424242/action", "action=start").Body,
            "Container not found\n");

  // The counters fragment.
  HttpResponse counters = Get("/admin/api/infra/status");
  EXPECT_EQ(counters.Status, 200);
  EXPECT_THAT(counters.Body, HasSubstr("<h2>6</h2><p>Serveurs (0 online)</p>"));
  EXPECT_THAT(counters.Body, HasSubstr("<h2>0</h2><p>Containers (0 running)</p>"));
}

TEST_F(InfraConsoleTest, EveryButtonAgainstTheTestServer) {
  const int64_t id = AddServer("loopback", true, true);
  ASSERT_NE(id, 0);
  const int64_t dead = AddServer("nobody-home", true, true, 1);  // nothing listens on port 1

  // Test SSH: offline, then online.
  auto [kind, msg] = Act(ServerPath(dead, "test-ssh"), dead);
  EXPECT_EQ(kind, "error");
  EXPECT_THAT(msg, StartsWith("Erreur SSH: ssh dial 127.0.0.1:1: "));
  EXPECT_THAT(Detail(dead), HasSubstr("Offline"));
  std::tie(kind, msg) = Act(ServerPath(id, "test-ssh"), id);
  EXPECT_EQ(kind, "success");
  EXPECT_THAT(msg, StartsWith("Connexion OK: "));
  EXPECT_THAT(msg, HasSubstr("load average"));
  EXPECT_THAT(Detail(id), HasSubstr(R"(<span class="badge badge-ok">Online</span>)"));

  // Sync containers twice: inserted once, then only their states refreshed.
  std::tie(kind, msg) = Act(ServerPath(id, "sync-containers"), id);
  EXPECT_EQ(msg, "Sync OK: 3 nouveaux containers");
  std::string page = Detail(id);
  EXPECT_THAT(page, HasSubstr("Containers Incus (3)"));
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<td>web</td><td data-label="IP">10.10.0.5</td><td data-label="Image">Debian bookworm amd64 (20250101_05:24)</td>)"));
  EXPECT_THAT(page,
              HasSubstr(R"(<td>db</td><td data-label="IP">-</td><td data-label="Image">-</td>)"));
  std::tie(kind, msg) = Act(ServerPath(id, "sync-containers"), id);
  EXPECT_EQ(msg, "Sync OK: 0 nouveaux containers");

  // Stop web, then start db, through the table's own forms.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex(
          R"re(<td>web</td>[\s\S]*?action="/admin/infra/containers/(\d+)/action"[\s\S]*?value="stop")re")));
  const std::string webID = m[1];
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex(
          R"re(<td>db</td>[\s\S]*?action="/admin/infra/containers/(\d+)/action"[\s\S]*?value="start")re")));
  const std::string dbID = m[1];

  // An action word other than start, stop or restart is refused before anything runs.
  const size_t incusCalls = StandinCalls("incus.log").size();
  for (const char* bad : {"", "action=", "action=START", "action=start%20", "action=delete",
                          "action=stop%3Breboot", "action=%C3%A9"}) {
    HttpResponse res = Post("/admin/infra/containers/" + webID + "/action", bad);
    EXPECT_EQ(res.Status, 400) << bad;
    EXPECT_EQ(res.Body, "Invalid action\n") << bad;
  }
  EXPECT_EQ(StandinCalls("incus.log").size(), incusCalls);

  std::tie(kind, msg) = Act("/admin/infra/containers/" + webID + "/action", id, "action=stop");
  EXPECT_EQ(msg, "Container web: stop OK");
  std::tie(kind, msg) = Act("/admin/infra/containers/" + dbID + "/action", id, "action=start");
  EXPECT_EQ(msg, "Container db: start OK");
  std::tie(kind, msg) = Act(ServerPath(id, "sync-containers"), id);
  EXPECT_EQ(msg, "Sync OK: 0 nouveaux containers");
  HttpResponse counters = Get("/admin/api/infra/status");
  EXPECT_THAT(counters.Body, HasSubstr("<h2>2</h2><p>Serveurs (1 online)</p>"));
  EXPECT_THAT(counters.Body, HasSubstr("<h2>3</h2><p>Containers (1 running)</p>"));

  // Sites: sync, then reload with a failing and then a passing configuration.
  const std::string root = StandinDir() + "/nginx";
  const std::string site = "server {\n    listen 127.0.0.1:18095;\n    return 204;\n}\n";
  WriteFile(root + "/sites-available/shop", site);
  WriteFile(root + "/sites-available/blog", site);
  fs::create_symlink(root + "/sites-available/shop", root + "/sites-enabled/shop");
  std::tie(kind, msg) = Act(ServerPath(id, "sync-nginx"), id);
  EXPECT_EQ(msg, "Sync OK: 2 nouveaux sites");
  page = Detail(id);
  EXPECT_THAT(page, HasSubstr("Sites Nginx (2)"));
  EXPECT_THAT(
      page,
      HasSubstr(R"(<td>shop</td><td data-label="Type">proxy</td><td data-label="SSL">Non</td>)"));
  EXPECT_THAT(page, HasSubstr(R"(<span class="badge badge-ok">Actif</span>)"));
  EXPECT_THAT(page, HasSubstr(R"(<span class="badge badge-muted">Inactif</span>)"));

  WriteFile(root + "/sites-available/broken", "server {\n    oops on;\n}\n");
  fs::create_symlink(root + "/sites-available/broken", root + "/sites-enabled/broken");
  std::tie(kind, msg) = Act(ServerPath(id, "nginx-reload"), id);
  EXPECT_EQ(kind, "error");
  EXPECT_THAT(msg, StartsWith("Erreur reload: nginx config invalid: "));
  fs::remove(root + "/sites-enabled/broken");
  std::tie(kind, msg) = Act(ServerPath(id, "nginx-reload"), id);
  EXPECT_EQ(kind, "success");
  EXPECT_EQ(msg, "Nginx rechargé");

  // Delete: its containers and sites go with it, one card fewer.
  HttpResponse del = Post(ServerPath(id, "delete"));
  EXPECT_EQ(del.Status, 303);
  EXPECT_EQ(del.Header("Location"), "/admin/infra?flash=success&msg=Serveur+supprim%C3%A9");
  EXPECT_EQ(Get(absl::StrCat("/admin/infra/servers/", id)).Status, 404);
  EXPECT_EQ(IDOf("loopback"), 0);
  EXPECT_NE(IDOf("nobody-home"), 0);
  counters = Get("/admin/api/infra/status");
  EXPECT_THAT(counters.Body, HasSubstr("<h2>1</h2><p>Serveurs (0 online)</p>"));
  EXPECT_THAT(counters.Body, HasSubstr("<h2>0</h2><p>Containers (0 running)</p>"));
}

// How many logins the harness's sshd has accepted so far.
size_t SSHLogins() {
  const std::string log =
      ReadFile(fs::path(Env("TREVIK_TEST_SSH_KNOWN_HOSTS")).parent_path() / "sshd.log");
  size_t n = 0;
  for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
       at = log.find("Accepted publickey", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(InfraConsoleTest, ServersWithoutTheFlagsAreNotDialled) {
  const int64_t id = AddServer("plain", false, false);
  const size_t logins = SSHLogins();
  const size_t incusCalls = StandinCalls("incus.log").size();
  const size_t systemctlCalls = StandinCalls("systemctl.log").size();
  struct Case {
    const char* action;
    const char* location;
  } cases[] = {
      {"sync-containers", "?flash=error&msg=Incus+non+activ%C3%A9"},
      {"sync-nginx", "?flash=error&msg=Nginx+non+activ%C3%A9"},
      {"nginx-reload", "?flash=error&msg=Nginx+non+activ%C3%A9"},
  };
  for (const Case& c : cases) {
    HttpResponse res = Post(ServerPath(id, c.action));
    EXPECT_EQ(res.Status, 303) << c.action;
    EXPECT_EQ(res.Header("Location"), absl::StrCat("/admin/infra/servers/", id, c.location))
        << c.action;
  }
  // Nothing reached the server, nothing was stored, and the status is still the first one.
  EXPECT_EQ(SSHLogins(), logins);
  EXPECT_EQ(StandinCalls("incus.log").size(), incusCalls);
  EXPECT_EQ(StandinCalls("systemctl.log").size(), systemctlCalls);
  const std::string page = Detail(id);
  EXPECT_THAT(page, HasSubstr(R"(<span class="badge badge-muted">?</span>)"));
  EXPECT_THAT(page, Not(HasSubstr("Containers Incus")));
  EXPECT_THAT(Get("/admin/api/infra/status").Body,
              HasSubstr("<h2>0</h2><p>Containers (0 running)</p>"));
  // The login count does see a connection: the test, which needs no flag, makes one.
  EXPECT_EQ(Act(ServerPath(id, "test-ssh"), id).first, "success");
  EXPECT_EQ(SSHLogins(), logins + 1);
}

// A server that was reachable and went away: every action but the test shows the fixed
// "Erreur SSH" and leaves what is stored; the test then records it offline.
TEST_F(InfraConsoleTest, ServerThatWentAwayKeepsItsState) {
  auto relay = std::make_unique<HeldRelay>(std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str()));
  relay->Release();
  relay->KnownHostsWithRelay(Env("TREVIK_TEST_SSH_KNOWN_HOSTS"), console_->dir() / "known_hosts");
  const int port = relay->port();
  const int64_t id = AddServer("fading", true, true, port);
  EXPECT_EQ(Act(ServerPath(id, "test-ssh"), id).first, "success");
  EXPECT_EQ(Act(ServerPath(id, "sync-containers"), id).second, "Sync OK: 3 nouveaux containers");
  std::string before = Detail(id);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      before, m, std::regex(R"re(action="/admin/infra/containers/(\d+)/action")re")));
  const std::string containerID = m[1];

  relay.reset();  // the host is gone: its connections cut, its port closed
  // Each names the cause, as the test does.
  const std::string cause =
      absl::StrCat("/admin/infra/servers/", id,
                   "?flash=error&msg=Erreur+SSH%3A+ssh+dial+127.0.0.1%3A", port, "%3A+");
  for (const auto& [path, form] : std::vector<std::pair<std::string, std::string>>{
           {ServerPath(id, "sync-containers"), ""},
           {ServerPath(id, "sync-nginx"), ""},
           {ServerPath(id, "nginx-reload"), ""},
           {"/admin/infra/containers/" + containerID + "/action", "action=stop"}}) {
    HttpResponse res = Post(path, form);
    EXPECT_EQ(res.Status, 303) << path;
    EXPECT_THAT(res.Header("Location"), StartsWith(cause)) << path;
  }
  EXPECT_EQ(Detail(id), before);  // still online, the same containers in the same states
  EXPECT_TRUE(console_->process().WaitForOutput(
      absl::StrCat("ssh error on server fading: ssh dial 127.0.0.1:", port, ": "),
      std::chrono::seconds(60)));

  auto [kind, msg] = Act(ServerPath(id, "test-ssh"), id);
  EXPECT_EQ(kind, "error");
  EXPECT_THAT(msg, StartsWith(absl::StrCat("Erreur SSH: ssh dial 127.0.0.1:", port, ": ")));
  EXPECT_THAT(Detail(id), HasSubstr(R"(<span class="badge badge-error">Offline</span>)"));
}

TEST_F(InfraConsoleTest, RemoteErrorTextsArriveWholeOrCapped) {
  const int64_t id = AddServer("loud", false, false);
  const std::string special = "a & b # 100% + café <b>\"x\"</b>";
  WriteFile(StandinDir() + "/hostname.fail", special + "\n");
  auto [kind, msg] = Act(ServerPath(id, "test-ssh"), id);
  EXPECT_EQ(kind, "error");
  EXPECT_EQ(msg, "Erreur commande: command failed (exit 3): " + special + "\n");
  HttpResponse res = Post(ServerPath(id, "test-ssh"));
  HttpResponse shown = Get(res.Header("Location"));
  // The escaping of the templates turns line breaks into blanks; everything else arrives.
  std::string flat = msg;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_THAT(
      shown.Body,
      HasSubstr(
          R"(<div class="flash-box flash-box-error" role="alert" data-message><span class="message-text">)" +
          Html(flat) + "</span>"));
  EXPECT_THAT(shown.Body, Not(HasSubstr("<b>\"x\"</b>")));

  // 10 KiB of error text: a Location header of bounded size, the whole text in the log.
  std::string huge;
  for (int i = 0; huge.size() < 10 * 1024; ++i) absl::StrAppend(&huge, "é&", i, " ");
  WriteFile(StandinDir() + "/hostname.fail", huge);
  HttpResponse big = Post(ServerPath(id, "test-ssh"));
  EXPECT_EQ(big.Status, 303);
  EXPECT_LT(big.Header("Location").size(), 4096u);
  std::string capped = QueryValue(big.Header("Location"), "msg");
  EXPECT_THAT(capped, StartsWith("Erreur commande: command failed (exit 3): é&0 é&1 "));
  EXPECT_THAT(capped, ::testing::EndsWith("…"));
  EXPECT_TRUE(
      console_->process().WaitForOutput(huge.substr(huge.size() - 200), std::chrono::seconds(60)));
}

TEST_F(InfraConsoleTest, HostKeyThatChangedIsRefused) {
  const int64_t id = AddServer("impostor", false, false);
  // The file is swapped while the console is running and after the server was added, so the test
  // relies on the console using the file as it stands when it dials.
  fs::copy_file(Env("TREVIK_TEST_SSH_KNOWN_HOSTS_WRONG"), console_->dir() / "known_hosts",
                fs::copy_options::overwrite_existing);
  auto [kind, msg] = Act(ServerPath(id, "test-ssh"), id);
  EXPECT_EQ(kind, "error");
  EXPECT_THAT(msg, StartsWith(absl::StrCat("Erreur SSH: ssh dial 127.0.0.1:",
                                           Env("TREVIK_TEST_SSH_PORT"), ": host key mismatch")));
  EXPECT_THAT(Detail(id), HasSubstr("Offline"));
}

// A page load never waits behind a dial to a host that accepts TCP and never speaks; such a
// dial ends at the pool's timeout with the server offline.
TEST_F(InfraConsoleTest, PagesAnswerWhileASilentHostIsDialled) {
  const int sshPort = std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str());
  HeldRelay relay(sshPort);  // comes to life when released
  HeldRelay mute(sshPort);   // never does
  const std::string knownHosts = console_->dir() / "known_hosts";
  relay.KnownHostsWithRelay(Env("TREVIK_TEST_SSH_KNOWN_HOSTS"), knownHosts);
  mute.KnownHostsWithRelay(knownHosts, knownHosts);
  const int64_t silent = AddServer("silent", true, false, relay.port());
  const int64_t never = AddServer("never", true, false, mute.port());
  const int64_t other = AddServer("other", true, false);

  auto testSSH = [&](int64_t id) {
    HttpRequest req;
    req.Method = "POST";
    req.Target = ServerPath(id, "test-ssh");
    req.Body = "csrf_token=" + csrf_;
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie_}};
    return HttpDo(console_->port(), req, std::chrono::seconds(120));
  };
  std::atomic<bool> done{false};
  absl::StatusOr<HttpResponse> slow, dead;
  std::jthread t([&] {
    slow = testSSH(silent);
    done = true;
  });
  std::jthread u([&] { dead = testSSH(never); });
  ASSERT_TRUE(relay.WaitAccepted(1, absl::Seconds(30)));
  ASSERT_TRUE(mute.WaitAccepted(1, absl::Seconds(30)));

  // The test is now inside a handshake that the relay keeps silent.
  EXPECT_EQ(Get("/admin/infra").Status, 200);
  EXPECT_EQ(Get("/admin/api/infra/status").Status, 200);
  EXPECT_EQ(Get(absl::StrCat("/admin/infra/servers/", silent)).Status, 200);
  auto [kind, msg] = Act(ServerPath(other, "sync-containers"), other);
  EXPECT_EQ(msg, "Sync OK: 3 nouveaux containers");
  EXPECT_FALSE(done.load());

  relay.Release();
  t.join();
  ASSERT_TRUE(slow.ok()) << slow.status();
  EXPECT_EQ(slow->Status, 303);
  EXPECT_EQ(QueryValue(slow->Header("Location"), "flash"), "success");

  u.join();
  ASSERT_TRUE(dead.ok()) << dead.status();
  EXPECT_EQ(dead->Status, 303);
  const std::string why = QueryValue(dead->Header("Location"), "msg");
  EXPECT_THAT(why, StartsWith(absl::StrCat("Erreur SSH: ssh dial 127.0.0.1:", mute.port(), ": ")));
  EXPECT_THAT(why, HasSubstr("timed out after 30s"));
  EXPECT_THAT(Detail(never), HasSubstr(R"(<span class="badge badge-error">Offline</span>)"));
}

}  // namespace
}  // namespace trevik::testing
