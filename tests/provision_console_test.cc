// App creation and the database scan through the real console over HTTP: the real
// trevik-admin, the real trevik-db on the harness MariaDB, a stand-in logs service for the
// audit records and a stand-in gateway control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "internal/config/config.h"
#include "internal/config/queries.h"
#include "internal/config/yaml.h"
#include "tests/admin_support.h"
#include "tests/db_support.h"
#include "tests/provision_fixtures.h"
#include "tests/stand-ins/gateway_standin.h"
#include "tests/support/files.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// Builds an application/x-www-form-urlencoded body. Only the values are escaped; keys go in as
// they are, so a key must not hold characters such as & or =. A blank becomes %20 rather than +,
// so {"a", "x y"} gives a=x%20y, and an empty field list gives an empty body.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=";
    // The bytes are taken as unsigned because isalnum is undefined for negative values and %02X
    // would print a sign-extended char as eight digits. Text in UTF-8 is escaped byte by byte: é
    // becomes %C3%A9.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the terminating null.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
  }
  return out;
}

using Form = std::vector<std::pair<std::string, std::string>>;

// A form that the console accepts as it stands; the tests change one or a few fields of it, so
// that a refusal can be put down to that change. The hosts value has a blank line, a trailing
// blank and a final line break on purpose: FormAndCreation expects exactly two trimmed hosts from
// it.
Form shopForm(const std::string& token, const std::string& name = "shop") {
  return {{"csrf_token", token},
          {"app_name", name},
          {"version", "1.0"},
          {"base_path", "/api"},
          {"hosts", "shop.example.com\r\n\r\nwww.shop.example.com \r\n"},
          {"db_host", "db.local"},
          {"db_port", "3306"},
          {"db_user", "shop_user"},
          {"db_name", "shop_db"},
          {"db_password", "pw with blanks"},
          {"jwt_expiry", "24h"}};
}

// Replaces the value of a field already in the form. A key that is not there is neither added nor
// reported, so a misspelt name would leave the form unchanged and the test would post the default
// value.
void set(Form& f, const std::string& key, const std::string& value) {
  for (auto& [k, v] : f) {
    if (k == key) v = value;
  }
}

// The form with the database settings of `db` on the harness server.
Form onDatabase(Form f, const AppDatabase& db) {
  MySQLSettings my = HarnessMySQL();
  set(f, "db_host", my.Host);
  set(f, "db_port", std::to_string(my.Port));
  set(f, "db_user", db.user());
  set(f, "db_name", db.name());
  set(f, "db_password", db.password());
  return f;
}

// The audit records of one action that reached the logs stand-in.
std::vector<json> auditRecords(StandIn& logs, const std::string& action, size_t n) {
  // n counts the log_event records to wait for, whatever their action, while the result holds only
  // those of the wanted action. Asking for 2 and getting one create_app back is therefore the
  // expected outcome, and a change in how many events the console sends before that one means
  // changing n.
  std::vector<json> out;
  for (const auto& r : logs.WaitFor("log_event", n, 60s)) {
    // value() returns a copy, which the reference keeps alive for this pass of the loop. A record
    // without data yields an empty object, matches no named action and is skipped.
    const json& data = r.Params.value("data", json::object());
    if (data.value("action", "") == action) out.push_back(data);
  }
  return out;
}

class ProvisionConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<StandIn>(dir_ / "logs.sock");
    gateway_ = std::make_unique<GatewayStandIn>(dir_ / "trevctl.sock");
    ConsoleOptions opts;
    opts.LogsSocket = logs_->socketPath();
    // Nothing listens on this path yet. startDB() later binds the same one, which is how the
    // console reaches the service without a restart and how ScanThroughTheConsole can try a scan
    // before the database service is up.
    opts.DBSocket = dir_ / "db.sock";
    opts.ExtraArgs = {"-trevctl-socket", gateway_->socketPath()};
    console_ = std::make_unique<Console>(opts);
    root_ = console_->dir() / "config";
    secrets_ = console_->dir() / "secrets";
    cookie_ = console_->Login("alice", "alice-password-1");
    ASSERT_FALSE(cookie_.empty());
    token_ = console_->CSRFToken(cookie_);
  }

  // An empty cookie stands for alice's session, so this helper cannot send a request without a
  // session; pass another user's cookie to post as that user. The CSRF token comes from the form
  // and has to belong to the same session.
  HttpResponse create(const Form& form, const std::string& cookie = "") {
    return console_->PostForm("/admin/apps/new", formBody(form), cookie.empty() ? cookie_ : cookie);
  }

  // trevik-db on the console's configuration root: started once the app exists, as an
  // operator restarts it after creating an app.
  void startDB() {
    // The reports of trevik-db are pointed at a socket of their own, not at logs_, so that they
    // cannot add to the log_event records that auditRecords() counts.
    db_ = std::make_unique<Process>(
        TREVIK_DB_BIN, std::vector<std::string>{"-socket", dir_ / "db.sock", "-config", root_,
                                                "-logs-socket", dir_ / "db-logs.sock"});
    // A fatal assertion in a helper returns from the helper only: the calling test goes on and
    // fails again at its first request to the database service.
    ASSERT_TRUE(WaitForSocket(dir_ / "db.sock", 20s)) << db_->Output();
  }

  // db_ is null in the tests that never call startDB(), and the process may have ended early, so
  // both are checked before the signal is sent.
  void TearDown() override {
    if (db_ && db_->Running()) db_->Stop(SIGTERM);
  }

  TempDir dir_;
  std::unique_ptr<StandIn> logs_;
  std::unique_ptr<GatewayStandIn> gateway_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Process> db_;
  std::string root_, secrets_, cookie_, token_;
};

// Follows one creation through everything it touches: the form page, the redirect, the files with
// their modes, the console's own list, the gateway reload and the audit record. It then repeats
// the name to show that a refusal leaves the tree as it was.
TEST_F(ProvisionConsoleTest, FormAndCreation) {
  HttpResponse page = console_->Get("/admin/apps/new", cookie_);
  ASSERT_EQ(page.Status, 200) << page.Body;
  for (const std::string& want : std::vector<std::string>{
           "<title>Nouvelle Application - TREVIK Admin</title>", "action=\"/admin/apps/new\"",
           "name=\"csrf_token\" value=\"" + token_ + "\"", "name=\"version\" value=\"1.0\"",
           "name=\"base_path\" value=\"/api\"", "name=\"db_port\" value=\"3306\"",
           "<option value=\"24h\" selected>24 heures</option>",
           "<option value=\"168h\">7 jours</option>", "href=\"/admin/apps\"",
           "Lettres minuscules, chiffres et tiret bas (_) uniquement", "Nom de l'application *",
           "généré automatiquement"}) {
    EXPECT_NE(page.Body.find(want), std::string::npos) << want;
  }

  HttpResponse res = create(shopForm(token_));
  ASSERT_EQ(res.Status, 303) << res.Body;
  EXPECT_EQ(res.Header("Location"), "/admin/apps/shop");
  const std::string dir = root_ + "/apps/shop";
  // The whole file is compared, so a change to its layout, comments or order fails here. The
  // version is quoted because a bare 1.0 is a number in YAML, and the database password appears
  // only as the path of its file.
  EXPECT_EQ(ReadFile(dir + "/app.yaml"),
            "# Application shop\n# Générée automatiquement par trevik-admin\n\napp: shop\n"
            "version: \"1.0\"\nbase_path: /api\n\nhosts:\n  - shop.example.com\n"
            "  - www.shop.example.com\n\ndatabase:\n  host: db.local\n  port: 3306\n"
            "  user: shop_user\n  password_file: " +
                secrets_ +
                "/shop_db_pass\n  name: shop_db\n\nauth:\n  jwt_secret_file: " + secrets_ +
                "/shop_jwt_secret\n  jwt_expiry: 24h\n\nlogs:\n  retention_days: 30\n\n"
                "routes: []\n");
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ModeOf(dir + "/app.yaml"), 0644);
  EXPECT_EQ(ModeOf(secrets_ + "/shop_db_pass"), 0600);
  EXPECT_EQ(ModeOf(secrets_ + "/shop_jwt_secret"), 0600);
  EXPECT_EQ(ReadFile(secrets_ + "/shop_db_pass"), "pw with blanks");
  // 43 base64 characters and one = make 44, that is 11 groups of 3 bytes less one byte of padding:
  // a secret of 32 bytes.
  EXPECT_THAT(ReadFile(secrets_ + "/shop_jwt_secret"),
              ::testing::MatchesRegex("[A-Za-z0-9+/]{43}="));

  // The console knows the app at once: the list and its page.
  EXPECT_NE(console_->Get("/admin/apps", cookie_).Body.find("href=\"/admin/apps/shop\""),
            std::string::npos);
  HttpResponse detail = console_->Get("/admin/apps/shop", cookie_);
  EXPECT_EQ(detail.Status, 200);
  EXPECT_NE(detail.Body.find("shop.example.com"), std::string::npos);

  // The reload is waited for before the list is read. The exact comparison that follows also
  // catches a second reload or any other command sent for the same creation.
  ASSERT_TRUE(gateway_->WaitFor(1, 60s));
  EXPECT_EQ(gateway_->Received(), std::vector<std::string>{"reload trevway\n"});
  auto audit = auditRecords(*logs_, "create_app", 2);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["app_id"], "shop");
  EXPECT_EQ(audit[0]["username"], "alice");
  EXPECT_EQ(audit[0]["details"], (json{{"ip", "127.0.0.1"}}));

  // The same name again, while it exists in any form: refused, nothing touched.
  const auto before = Tree(console_->dir().path());
  res = create(shopForm(token_));
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, "Application déjà existante\n");
  EXPECT_EQ(Tree(console_->dir().path()), before);
  // Here only a secret file is left over, with no app directory beside it. That alone must make
  // the name count as taken, since creating the app would overwrite a secret that belongs to
  // something else.
  WriteFile(secrets_ + "/blog_jwt_secret", "someone else's", 0600);
  res = create(shopForm(token_, "blog"));
  EXPECT_EQ(res.Body, "Application déjà existante\n");
  EXPECT_EQ(ReadFile(secrets_ + "/blog_jwt_secret"), "someone else's");
}

// Each case spoils one field of a valid form and expects the matching refusal. The tree is
// compared once at the end, so a file written by any of the refused requests, including those with
// a bad token or from bob, makes the test fail.
TEST_F(ProvisionConsoleTest, RefusedForms) {
  struct Case {
    std::string field, value;
    int status;
    std::string body;  // "" = any
  };
  // Blank lines alone count as no host at all. A carriage return without a line feed does not
  // separate hosts, so it is refused as a line break inside a value. The name new is reserved
  // because app pages live under /admin/apps/ followed by the name, and /admin/apps/new is the
  // creation form.
  const std::vector<Case> cases = {
      {"app_name", "", 400, "Champs obligatoires manquants"},
      {"hosts", " \r\n ", 400, "Champs obligatoires manquants"},
      {"app_name", "a/b", 400, ""},
      {"app_name", "../../etc", 400, ""},
      {"app_name", "a.b", 400, ""},
      {"app_name", "Shop", 400, ""},
      {"app_name", "9shop", 400, ""},
      {"app_name", "new", 400, "Nom d'application réservé : new"},
      {"db_password", "", 400, "Configuration base de données incomplète"},
      {"db_password", " pw ", 400, "Le mot de passe ne peut ni commencer ni finir par un espace"},
      {"db_user", "x\ny", 400, "Retour à la ligne interdit dans le champ db_user"},
      {"version", "1\r2", 400, "Retour à la ligne interdit dans le champ version"},
      {"hosts", "a.example\rb.example", 400, "Retour à la ligne interdit dans le champ hosts"},
      {"db_port", "3306\nhost: x", 400, "Retour à la ligne interdit dans le champ db_port"},
      {"db_port", "abc", 400, "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"jwt_expiry", "forever", 400, "Durée de validité du jeton invalide"},
  };
  const auto before = Tree(console_->dir().path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    Form f = shopForm(token_);
    set(f, c.field, c.value);
    HttpResponse res = create(f);
    EXPECT_EQ(res.Status, c.status);
    if (!c.body.empty()) {
      // The console ends its error texts with a line feed, which the table leaves out.
      EXPECT_EQ(res.Body, c.body + "\n");
    }
  }
  // No token: the CSRF check refuses before anything is read.
  Form f = shopForm(token_);
  set(f, "csrf_token", "wrong");
  EXPECT_EQ(create(f).Status, 403);
  // The body is not valid form encoding, so it cannot carry the token; the token goes in the
  // header instead. That gets the request past the CSRF check, and the 400 then comes from the
  // malformed body.
  EXPECT_EQ(
      console_
          ->PostForm("/admin/apps/new", "%zz=%", cookie_, "127.0.0.1", {{"X-CSRF-Token", token_}})
          .Status,
      400);
  // Not a super administrator.
  const std::string bob = console_->Login("bob", "bob-password-1");
  EXPECT_EQ(console_->Get("/admin/apps/new", bob).Status, 403);
  // The token belongs to bob's own session, so the 403 that follows is about his role and not
  // about CSRF.
  f = shopForm(console_->CSRFToken(bob));
  EXPECT_EQ(create(f, bob).Status, 403);
  // Without any session the answer is a redirect, not the 403 that a logged-in user without the
  // right gets.
  EXPECT_EQ(console_->Get("/admin/apps/new").Status, 303);
  EXPECT_EQ(Tree(console_->dir().path()), before);
}

// Values that mean something to YAML come back through the registry as typed.
TEST_F(ProvisionConsoleTest, HostileValuesStayValues) {
  // Written bare, these would be read as something else or not at all: "a #b" would lose
  // everything from the # on, "a: b" would become a mapping, "*x" an alias, "~" a null and "0x1F"
  // a number.
  const std::vector<std::string> values = {"a #b",  "a: b", "[x",  "{x}", "*x",  "&x",   "!x",
                                           "\"q\"", "null", "yes", "~",   "1.0", "0x1F", "- x",
                                           "%x",    "@x",   "`x`", "|",   ">",   "é"};
  int n = 0;
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // A fresh name for each value, app0 to app19, because a repeated name would be refused before
    // the value is tried.
    const std::string name = "app" + std::to_string(n++);
    Form f = shopForm(token_, name);
    for (const char* field : {"version", "base_path", "hosts", "db_host", "db_user", "db_name"}) {
      set(f, field, v);
    }
    HttpResponse res = create(f);
    ASSERT_EQ(res.Status, 303) << res.Body;
    auto c = config::ParseAppYAML(ReadFile(root_ + "/apps/" + name + "/app.yaml"));
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_EQ(c->Version, v);
    EXPECT_EQ(c->BasePath, v);
    EXPECT_EQ(c->Hosts, std::vector<std::string>{v});
    EXPECT_EQ(c->Database.Host, v);
    EXPECT_EQ(c->Database.User, v);
    EXPECT_EQ(c->Database.Name, v);
  }
  // Every app loads, in this process and in the console (whose apps page lists them all).
  config::Registry reg(root_);
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(reg.Apps().size(), values.size());
  EXPECT_FALSE(console_->process().Output().find("reload registry error") != std::string::npos);
}

// `path` read by PyYAML, a YAML 1.1 reader as a gateway may use, as JSON; a value it does not
// read as a text (a number, a date) comes out as {"not_text": "<its repr>"}.
json readWithYaml11(const std::string& path) {
  // The script is quoted for the shell but path is added as it is, so it must hold no blanks or
  // shell characters. Error output is merged into the result, so that a Python traceback shows up
  // in the failure message.
  const std::string cmd =
      "python3 -c 'import json, sys, yaml\n"
      "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")),"
      " default=lambda o: {\"not_text\": repr(o)}))' " +
      path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  while (size_t k = fread(buf, 1, sizeof buf, p)) out.append(buf, k);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // Parsing without exceptions gives a discarded value for bad text. Like the null returned when
  // popen fails, it is not an object, so the caller's is_object() assertion stops the test there.
  return json::parse(out, nullptr, false);
}

// YAML 1.1 gives meaning to more bare texts than later versions do: 1_000 is the number 1000,
// 12:30:45 is base sixty, 12*3600 + 30*60 + 45 = 45045, and on and no are booleans. The last three
// values hold Unicode characters that YAML 1.1 treats as line breaks. Both readers must return the
// typed text, so the writer has to quote or escape all of these.
TEST_F(ProvisionConsoleTest, YamlOneOneReadersReadTheSameTexts) {
  // Each typed differently, or split, by a YAML 1.1 reader when written bare.
  const std::vector<std::string> values = {"1_000",
                                           "0b101",
                                           "0x_1F",
                                           "12:30:45",
                                           "1:20",
                                           "1_0.5",
                                           "yes",
                                           "no",
                                           "on",
                                           "Off",
                                           "y",
                                           "N",
                                           "2024-01-15",
                                           "2024-01-15 10:30:00",
                                           "2001-12-14t21:59:43.10-05:00",
                                           "nel\xC2\x85here",
                                           "ls\xE2\x80\xA8here",
                                           "ps\xE2\x80\xA9here"};
  int n = 0;
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    const std::string name = "old" + std::to_string(n++);
    Form f = shopForm(token_, name);
    for (const char* field : {"version", "base_path", "hosts", "db_host", "db_user", "db_name"}) {
      set(f, field, v);
    }
    HttpResponse res = create(f);
    ASSERT_EQ(res.Status, 303) << res.Body;
    const std::string path = root_ + "/apps/" + name + "/app.yaml";
    // Our reader reads every value back exactly.
    auto c = config::ParseAppYAML(ReadFile(path));
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_EQ(c->Version, v);
    EXPECT_EQ(c->BasePath, v);
    EXPECT_EQ(c->Hosts, std::vector<std::string>{v});
    EXPECT_EQ(c->Database.Host, v);
    EXPECT_EQ(c->Database.User, v);
    EXPECT_EQ(c->Database.Name, v);
    // So does a YAML 1.1 reader.
    const json old = readWithYaml11(path);
    ASSERT_TRUE(old.is_object()) << ReadFile(path);
    EXPECT_EQ(old["version"], json(v)) << ReadFile(path);
    EXPECT_EQ(old["base_path"], json(v));
    EXPECT_EQ(old["hosts"], json::array({v}));
    EXPECT_EQ(old["database"]["host"], json(v));
    EXPECT_EQ(old["database"]["user"], json(v));
    EXPECT_EQ(old["database"]["name"], json(v));
  }
}

TEST_F(ProvisionConsoleTest, SimultaneousCreationsMakeOneApp) {
  constexpr int kN = 6;
  std::vector<int> statuses(kN);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i) {
      // The vector is sized beforehand and each thread writes only its own element, so no lock is
      // needed; i is captured by value because the loop goes on changing it. The jthreads join at
      // the end of the block, before the statuses are counted.
      threads.emplace_back([&, i] { statuses[i] = create(shopForm(token_)).Status; });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 303), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kN - 1);
  config::Registry reg(root_);
  ASSERT_TRUE(reg.Load().ok());
  ASSERT_NE(reg.GetByApp("shop"), nullptr);
  // The refused requests must leave the winner's secret in place: the value the registry loaded is
  // compared with the file.
  EXPECT_EQ(reg.GetByApp("shop")->Auth.JWTSecret(), ReadFile(secrets_ + "/shop_jwt_secret"));
}

TEST_F(ProvisionConsoleTest, GatewayAbsentOrRootReadOnly) {
  gateway_.reset();
  HttpResponse res = create(shopForm(token_));
  EXPECT_EQ(res.Status, 303);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/apps/shop/app.yaml"));
  EXPECT_TRUE(console_->process().WaitForOutput(
      "[admin] reload gateway error: connect to trevctl: dial " + (dir_ / "trevctl.sock"), 10s));

  const auto before = Tree(console_->dir().path());
  {
    ReadOnlyDir ro(root_ + "/apps");
    res = create(shopForm(token_, "blog"));
  }
  EXPECT_EQ(res.Status, 500);
  EXPECT_TRUE(
      res.Body.starts_with("Erreur création app: mkdir app: mkdir " + root_ + "/apps/blog: "))
      << res.Body;
  // The snapshot covers the console's whole directory, secrets included, so the failed creation
  // may not leave secret files for blog behind; they would also make a later attempt at that name
  // look like a duplicate.
  EXPECT_EQ(Tree(console_->dir().path()), before);
  EXPECT_TRUE(console_->process().WaitForOutput("[admin] create app error: mkdir app: ", 60s));
}

TEST_F(ProvisionConsoleTest, ScanThroughTheConsole) {
  AppDatabase db("cscan");
  db.Exec(kTables);
  ASSERT_EQ(create(onDatabase(shopForm(token_, "scanapp"), db)).Status, 303);

  // Before trevik-db runs: the scan fails and changes nothing.
  const std::string scan = "/admin/apps/scanapp/scan";
  const std::string body = formBody({{"csrf_token", token_}});
  // A failed scan also answers 303, with the outcome in the flash parameter of the redirect. The
  // status alone tells nothing, so the Location is checked in both the failing and the successful
  // case.
  HttpResponse res = console_->PostForm(scan, body, cookie_);
  ASSERT_EQ(res.Status, 303);
  EXPECT_TRUE(
      res.Header("Location")
          .starts_with("/admin/apps/scanapp?flash=error&msg=Erreur+scan%3A+introspect+call%3A+"))
      << res.Header("Location");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/apps/scanapp/schema.yaml"));

  startDB();
  res = console_->PostForm(scan, body, cookie_);
  ASSERT_EQ(res.Status, 303);
  EXPECT_EQ(
      res.Header("Location"),
      "/admin/apps/scanapp?flash=success&msg=Scan+termin%C3%A9+%3A+6+tables+d%C3%A9tect%C3%A9es");
  EXPECT_EQ(ReadFile(root_ + "/apps/scanapp/schema.yaml"), kSchemaYAML);
  // Six tables are counted, yet only three get a query file of their own; auth.yaml is the fourth
  // file.
  EXPECT_EQ(Tree(root_ + "/apps/scanapp/queries"),
            (std::set<std::string>{"auth.yaml", "notes.yaml", "projects.yaml", "tasks.yaml"}));
  for (const char* line :
       {"[admin] queries generated for app: scanapp", "[admin] login_data updated for app: scanapp",
        "[admin] routes generated for app: scanapp", "[admin] gateway reloaded successfully"}) {
    EXPECT_TRUE(console_->process().WaitForOutput(line, 60s)) << line;
  }
  auto audit = auditRecords(*logs_, "scan_db", 3);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["details"], (json{{"ip", "127.0.0.1"}, {"tables", 6}}));

  // The app's page shows the new schema and routes.
  HttpResponse page = console_->Get(res.Header("Location"), cookie_);
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("Scan terminé : 6 tables détectées"), std::string::npos);
  EXPECT_NE(page.Body.find("tasks"), std::string::npos);
  EXPECT_NE(page.Body.find("/tasks/{id}"), std::string::npos);

  // A double click: both scans complete, one after the other, and leave whole files.
  std::vector<int> statuses(2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(
          [&, i] { statuses[i] = console_->PostForm(scan, body, cookie_).Status; });
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{303, 303}));
  EXPECT_EQ(ReadFile(root_ + "/apps/scanapp/schema.yaml"), kSchemaYAML);
  // The generator log lines come in whole rounds, never mixed.
  std::vector<std::string> steps;
  std::istringstream out(console_->process().Output());
  for (std::string line; std::getline(out, line);) {
    for (const char* step : {"queries generated", "login_data updated", "routes generated"}) {
      if (line.find(step) != std::string::npos) steps.push_back(step);
    }
  }
  // Three scans succeeded, the single one and the two at once, with three steps each. The first
  // attempt, made before trevik-db was running, must log none of them.
  ASSERT_EQ(steps.size(), 9u);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Position modulo 3 picks the expected step, so i = 4 wants "login_data updated". Two scans
    // running into each other would put the same step twice in a row or out of turn.
    EXPECT_EQ(steps[i], (std::vector<std::string>{"queries generated", "login_data updated",
                                                  "routes generated"})[i % 3]);
  }
}

// A tenant database whose names are reserved words or hold odd characters, scanned through
// the console: the generated statements name the same tables and columns, and trevik-db runs
// them and answers the rows.
TEST_F(ProvisionConsoleTest, ScanOfReservedAndOddNames) {
  AppDatabase db("kwscan");
  // In MySQL a doubled backtick inside a quoted name stands for one, so the fifth column is named
  // a`b. Users 1 and 2 both own rows, and the positions run against the ids, so that the owner
  // filter and the sort order both show in the results.
  db.Exec(R"sql(
CREATE TABLE `order` (
  id INT AUTO_INCREMENT PRIMARY KEY,
  `key` VARCHAR(20) NOT NULL,
  `desc` VARCHAR(20) NULL,
  `unit price` INT NULL,
  `a``b` INT NULL,
  user_id INT NOT NULL,
  position INT NOT NULL DEFAULT 0
);
CREATE TABLE `line-items` (id INT PRIMARY KEY, `group` INT, user_id INT);
INSERT INTO `order` (id, `key`, `desc`, `unit price`, `a``b`, user_id, position) VALUES
  (1, 'k1', 'first', 10, 100, 1, 2), (2, 'k2', 'second', 20, 200, 1, 1),
  (3, 'k3', 'theirs', 30, 300, 2, 0);
INSERT INTO `line-items` VALUES (1, 7, 1), (2, 8, 2);
)sql");
  ASSERT_EQ(create(onDatabase(shopForm(token_, "kwapp"), db)).Status, 303);
  startDB();
  HttpResponse res =
      console_->PostForm("/admin/apps/kwapp/scan", formBody({{"csrf_token", token_}}), cookie_);
  ASSERT_EQ(res.Status, 303);
  EXPECT_EQ(
      res.Header("Location"),
      "/admin/apps/kwapp?flash=success&msg=Scan+termin%C3%A9+%3A+2+tables+d%C3%A9tect%C3%A9es");
  ASSERT_TRUE(console_->process().WaitForOutput("[admin] routes generated for app: kwapp", 60s));
  // line-items cannot name a file or a route; it keeps its login data.
  EXPECT_EQ(Tree(root_ + "/apps/kwapp/queries"),
            (std::set<std::string>{"auth.yaml", "order.yaml"}));

  config::Registry reg(root_);
  ASSERT_TRUE(reg.Load().ok());
  auto app = reg.GetByApp("kwapp");
  ASSERT_NE(app, nullptr);
  const auto& q = config::Queries::OrEmpty(app->Queries);
  // Runs a built statement directly on trevik-db's socket, without the console, keeping the
  // arguments in the order of their placeholders. A statement the server rejects fails with its
  // SQL in the message.
  auto rows = [&](const config::Statement& st) {
    json args = json::array();
    for (const auto& a : st.Args) args.push_back(a);
    Answer a = CallRaw(dir_ / "db.sock", "query",
                       {{"app_id", "kwapp"}, {"query", st.SQL}, {"args", args}});
    EXPECT_TRUE(a.ok()) << st.SQL << ": " << a.Raw;
    return a.result();
  };
  // A row without a key column gives "?", so a column that came back under another name fails the
  // comparison.
  auto keys = [](const json& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.value("key", "?"));
    return out;
  };

  auto list = q.GetQuery("order", "list");
  ASSERT_TRUE(list.has_value());
  // The stored query has no WHERE or ORDER BY, and user_id is not among its columns. Build() has
  // to supply both clauses: user 1 gets k2 (position 1) before k1 (position 2), and the admin also
  // gets k3 (position 0) first.
  EXPECT_EQ(list->Query, "SELECT id, `a``b`, `desc`, `key`, position, `unit price`\nFROM `order`");
  EXPECT_THAT(keys(rows(list->Build("user", {{"user_id", 1}}))),
              ::testing::ElementsAre("k2", "k1"));
  EXPECT_THAT(keys(rows(list->Build("admin", {}))), ::testing::ElementsAre("k3", "k2", "k1"));

  auto show = q.GetQuery("order", "show");
  ASSERT_TRUE(show.has_value());
  json one = rows(show->Build("user", {{"id", 1}, {"user_id", 1}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (json{{"id", 1},
                          {"a`b", 100},
                          {"desc", "first"},
                          {"key", "k1"},
                          {"position", 2},
                          {"unit price", 10}}));
  // Row 3 exists but belongs to user 2, so asking for it as user 1 must give no row rather than an
  // error.
  EXPECT_TRUE(rows(show->Build("user", {{"id", 3}, {"user_id", 1}})).empty());

  auto login = q.GetMap("auth", "login_data");
  ASSERT_TRUE(login.has_value());
  // The login statements take the user's id as their one argument. User 2 owns only k3, and the
  // row from line-items comes back without its user_id.
  EXPECT_THAT(keys(rows({login->at("order"), {2}})), ::testing::ElementsAre("k3"));
  json items = rows({login->at("line-items"), {1}});
  EXPECT_EQ(items, (json::array({{{"id", 1}, {"group", 7}}})));

  // The write definitions go through trevik-db's own quoting.
  auto createDef = q.GetCUD("order", "create");
  ASSERT_TRUE(createDef.has_value());
  json data = json::object();
  // Every field gets 4 except key, which makes user 4 the owner of the new row. The rows inserted
  // at the start belong to users 1 and 2, so listing for user 4 must find k4 alone.
  for (const auto& field : createDef->Fields) data[field] = field == "key" ? json("k4") : json(4);
  Answer ins = CallRaw(dir_ / "db.sock", "insert",
                       {{"app_id", "kwapp"}, {"table", createDef->Table}, {"data", data}});
  ASSERT_TRUE(ins.ok()) << ins.Raw;
  EXPECT_THAT(keys(rows(list->Build("user", {{"user_id", 4}}))), ::testing::ElementsAre("k4"));
}

TEST_F(ProvisionConsoleTest, ScanOfUnknownAppsAndOtherUsers) {
  const std::string body = formBody({{"csrf_token", token_}});
  // Besides a plain unknown name, these try encoded slashes, parent directories, a wrong letter
  // case and a null byte, any of which could reach another path if it were used as a directory
  // name.
  for (const char* id : {"ghost", "a%2Fb", "..%2F..%2Fetc", "Shop", "new%2F..", "x%00"}) {
    SCOPED_TRACE(id);
    HttpResponse res =
        console_->PostForm(std::string("/admin/apps/") + id + "/scan", body, cookie_);
    // The handler's 404, the router's own, or the router's redirect to the cleaned path (which
    // stays under /admin): nothing is scanned in any case.
    if (res.Status == 301) {
      EXPECT_TRUE(res.Header("Location").starts_with("/admin/")) << res.Header("Location");
      continue;
    }
    EXPECT_EQ(res.Status, 404);
    EXPECT_THAT(res.Body, ::testing::AnyOf("App not found\n", "404 page not found\n"));
  }
  EXPECT_EQ(console_->PostForm("/admin/apps/ghost/scan", body, cookie_).Body, "App not found\n");
  const std::string bob = console_->Login("bob", "bob-password-1");
  // The app shop does not exist in this test, yet bob gets 403 and not 404: the role is checked
  // before the app is looked up, so the answer does not tell him which apps exist.
  EXPECT_EQ(console_
                ->PostForm("/admin/apps/shop/scan",
                           formBody({{"csrf_token", console_->CSRFToken(bob)}}), bob)
                .Status,
            403);
  EXPECT_EQ(Tree(root_ + "/apps"), std::set<std::string>{".keep"});
}

}  // namespace
}  // namespace trevik::testing
