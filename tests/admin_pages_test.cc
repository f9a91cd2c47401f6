// The console's pages and panels over real HTTP, with the real trevik-db and trevik-cron on
// the same configuration root: who sees what, the panels' contents and their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string AppYAML(const std::string& app, bool version, bool routes) {
  std::string y = "app: " + app + "\n";
  if (version) y += "version: \"2.1\"\n";
  y += "base_path: /" + app + "\nhosts:\n    - " + app + ".example.com\n    - www." + app +
       ".example.com\ndatabase:\n    host: 127.0.0.1\n    port: 3306\n    user: " + app +
       "_user\n    password_file: ${SECRETS}/" + app + "_db_pass\n    name: " + app +
       "_db\nauth:\n    jwt_secret_file: ${SECRETS}/" + app + "_jwt_secret\n";
  if (routes) {
    y += "routes:\n    - path: /products\n      method: GET\n      scenario: list_products\n"
         "    - path: /products/{id}\n      method: DELETE\n      scenario: delete_product\n";
  }
  return y;
}

// Each table exercises one rendering on the app page: orders has foreign keys plus both flags,
// order_lines a composite key, customers a key that is not called id, and notes no declared key at
// all. The apps list counts these four as "4 table(s)".
constexpr char kShopSchema[] = R"(app: shop
tables:
  orders:
    columns:
      id: {type: int, primary: true, auto: true}
      customer_id: {type: int, foreign: customers.id}
      product_id: {type: int, foreign: products.id}
    soft_delete: true
    cascade: true
  order_lines:
    columns:
      order_id: {type: int}
      line: {type: int}
    primary: [order_id, line]
  customers:
    columns:
      code: {type: string, primary: true}
  notes:
    columns:
      body: {type: text}
)";

// The three jobs differ in what the cron panel can say of them. never_due asks for 30 February, a
// date that does not exist, so it has no next run to show. paused leaves out the enabled key that
// the other two set, and the panel is expected to show an inactive job.
constexpr char kShopCron[] = R"(jobs:
  nightly:
    schedule: "0 3 * * *"
    type: http
    enabled: true
    url: http://127.0.0.1:9/never
  never_due:
    schedule: "0 0 30 2 *"
    type: http
    enabled: true
    url: http://127.0.0.1:9/never
  paused:
    schedule: "*/5 * * * *"
    type: http
    url: http://127.0.0.1:9/never
)";

// Stand-in services answer from a socket the test owns; trevik-db and trevik-cron are real.
class PagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sockets_ = new TempDir();
    logs_ = new StandIn(*sockets_ / "logs.sock");
    ConsoleOptions opts;
    opts.Apps = {{"shop", AppYAML("shop", true, true)}, {"blog", AppYAML("blog", false, false)}};
    opts.Files = {{"apps/shop/schema.yaml", kShopSchema},
                  {"apps/shop/queries/products.yaml", "list: SELECT * FROM products\n"},
                  {"apps/shop/queries/orders.yaml", "list: SELECT * FROM orders\n"},
                  {"apps/shop/cron.yaml", kShopCron}};
    opts.DBSocket = *sockets_ / "db.sock";
    opts.CronSocket = *sockets_ / "cron.sock";
    opts.LogsSocket = logs_->socketPath();
    console_ = new Console(opts);
    const std::string config = console_->dir() / "config";
    db_ = new Process(TREVIK_DB_BIN, {"-socket", opts.DBSocket, "-config", config, "-logs-socket",
                                      opts.LogsSocket});
    cron_ = new Process(TREVIK_CRON_BIN,
                        {"-socket", opts.CronSocket, "-config", config, "-db-socket", opts.DBSocket,
                         "-smtp-socket", "", "-logs-socket", opts.LogsSocket});
    // Starting a process does not mean its socket is listening yet, so both are awaited before the
    // tests use them. On a timeout the ASSERT prints the process output and returns from this
    // function, which leaves alice_ and bob_ empty.
    ASSERT_TRUE(WaitForSocket(opts.DBSocket, 20s)) << db_->Output();
    ASSERT_TRUE(WaitForSocket(opts.CronSocket, 20s)) << cron_->Output();
    alice_ = console_->Login("alice", "alice-password-1", "127.0.0.100");
    bob_ = console_->Login("bob", "bob-password-1", "127.0.0.101");
  }
  static void TearDownTestSuite() {
    delete console_;
    delete cron_;
    delete db_;
    delete logs_;
    delete sockets_;
  }

  // Static because the suite-level set-up and tear-down are static functions and gtest builds a
  // new fixture object for each test. Raw pointers let the tear-down choose the order of
  // destruction.
  static TempDir* sockets_;
  static StandIn* logs_;
  static Console* console_;
  static Process* db_;
  static Process* cron_;
  static std::string alice_, bob_;
};
TempDir* PagesTest::sockets_ = nullptr;
StandIn* PagesTest::logs_ = nullptr;
Console* PagesTest::console_ = nullptr;
Process* PagesTest::db_ = nullptr;
Process* PagesTest::cron_ = nullptr;
std::string PagesTest::alice_;
std::string PagesTest::bob_;

// Pages redirect to the login page without a session, panels answer 401, and the panels of
// super admins answer 403 to others.
TEST_F(PagesTest, AccessFollowsTheSessionAndTheRole) {
  Console& c = *console_;
  // An empty cookie would make the later requests look like ones without a session, so a failed
  // sign-in stops the test here instead of failing row after row.
  ASSERT_FALSE(alice_.empty());
  ASSERT_FALSE(bob_.empty());
  // Expected status per path for no session, for bob and for alice. Every row expects 303 without
  // a session, the /admin/api/ paths included. An app that does not exist gives 403 even to the
  // super admin, the same answer bob gets for blog, which exists.
  struct Case {
    const char* path;
    int anon, bob, alice;
  } cases[] = {
      {"/admin/", 303, 200, 200},
      {"/admin/apps", 303, 200, 200},
      {"/admin/apps/shop", 303, 200, 200},
      {"/admin/apps/blog", 303, 403, 200},
      {"/admin/apps/nope", 303, 403, 403},
      {"/admin/api/apps", 303, 200, 200},
      {"/admin/api/services/health", 303, 403, 200},
      {"/admin/api/cron/jobs", 303, 403, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(c.Get(k.path).Status, k.anon);
    HttpResponse b = c.Get(k.path, bob_);
    EXPECT_EQ(b.Status, k.bob);
    if (k.bob == 403) {
      EXPECT_EQ(b.Body, "Forbidden\n");
    }
    EXPECT_EQ(c.Get(k.path, alice_).Status, k.alice);
  }
  // With nothing after the slash there is no app to look up, so the request is sent to the list
  // rather than refused as an unknown app.
  HttpResponse empty = c.Get("/admin/apps/", alice_);
  EXPECT_EQ(empty.Status, 303);
  EXPECT_EQ(empty.Header("Location"), "/admin/apps");
}

TEST_F(PagesTest, TheDashboardShowsEachRoleItsCards) {
  Console& c = *console_;
  // The page itself carries only the loading text and the htmx attributes; the browser fetches the
  // panel on load and then every 30 seconds. The test therefore looks for the panel's URL here,
  // not for its contents.
  HttpResponse a = c.Get("/admin/", alice_);
  EXPECT_THAT(a.Body, AllOf(HasSubstr("(Super Admin)"), HasSubstr("Services"),
                            HasSubstr("hx-get=\"/admin/api/services/health\""),
                            HasSubstr("hx-trigger=\"load, every 30s\""), HasSubstr("Statistiques"),
                            HasSubstr("Jobs Cron"), HasSubstr("+ Nouvelle App"),
                            HasSubstr("Chargement..."), Not(HasSubstr("Vos permissions"))));
  EXPECT_THAT(a.Body, HasSubstr("<a href=\"/admin/\" aria-current=\"page\">Dashboard</a>"));
  // Bob's page must not even name the health panel's URL, since that request would be answered 403
  // for him.
  HttpResponse b = c.Get("/admin/", bob_);
  EXPECT_THAT(b.Body, AllOf(HasSubstr("(App Admin)"), HasSubstr("Vos permissions"),
                            HasSubstr("<code>schema:read</code>"), Not(HasSubstr("Jobs Cron")),
                            Not(HasSubstr("/admin/api/services/health")),
                            Not(HasSubstr("href=\"/admin/infra\"")), HasSubstr("bob - Logout")));
  // The flash convention: type and message from the query string, escaped.
  HttpResponse f = c.Get("/admin/?flash=success&msg=Cl%C3%A9+cr%C3%A9%C3%A9e+%3Cb%3E", alice_);
  EXPECT_THAT(f.Body, HasSubstr("class=\"toast toast-success\""));
  EXPECT_THAT(f.Body, HasSubstr("Clé créée &lt;b&gt;"));
  // An unknown type still shows a toast but adds no class of its own: the closing quote in the
  // expected text rules out something like "toast toast-purple".
  HttpResponse odd = c.Get("/admin/?flash=purple&msg=x", alice_);
  EXPECT_THAT(odd.Body, HasSubstr("class=\"toast\""));
}

TEST_F(PagesTest, PanelsFillFromTheRealServices) {
  Console& c = *console_;
  HttpResponse health = c.Get("/admin/api/services/health", alice_);
  ASSERT_EQ(health.Status, 200);
  // Listed in order, each answering.
  std::regex line(R"re(<strong>(trevik-[a-z]+)</strong> <span class="badge badge-(ok|error)">)re");
  std::vector<std::string> seen;
  // The iterator keeps references to the body and the regex, so both have to be named variables
  // that outlive the loop. Each match adds one entry such as "trevik-db:ok".
  for (auto m = std::sregex_iterator(health.Body.begin(), health.Body.end(), line);
       m != std::sregex_iterator(); ++m) {
    seen.push_back((*m)[1].str() + ":" + (*m)[2].str());
  }
  // Comparing the whole vector checks the order and the states, and also that no further service
  // is listed.
  EXPECT_EQ(seen, (std::vector<std::string>{"trevik-db:ok", "trevik-logs:ok", "trevik-cron:ok"}));

  HttpResponse jobs = c.Get("/admin/api/cron/jobs", alice_);
  ASSERT_EQ(jobs.Status, 200);
  // The first fragment spans four cells, which ties app, job, type and schedule to one row; the
  // others may match anywhere in the body. The search is case-sensitive, so "Inactif" does not
  // satisfy "Actif".
  for (const char* want :
       {"<td data-label=\"App\">shop</td><td data-label=\"Job\">nightly</td>"
        "<td data-label=\"Type\">http</td><td data-label=\"Schedule\"><code>0 3 * * *</code></td>",
        "<td data-label=\"Job\">never_due</td>", "<td data-label=\"Prochain run\">-</td>", "Actif",
        "<td data-label=\"Job\">paused</td>", "Inactif", "<th scope=\"col\">Prochain run</th>"}) {
    EXPECT_THAT(jobs.Body, HasSubstr(want));
  }

  HttpResponse aliceApps = c.Get("/admin/api/apps", alice_);
  EXPECT_THAT(aliceApps.Body,
              AllOf(HasSubstr("<a href=\"/admin/apps/blog\"><strong>blog</strong>"),
                    HasSubstr("/admin/apps/shop"), HasSubstr("Voir toutes les apps")));
  HttpResponse bobApps = c.Get("/admin/api/apps", bob_);
  EXPECT_THAT(bobApps.Body, AllOf(HasSubstr("/admin/apps/shop"), Not(HasSubstr("blog"))));
}

TEST_F(PagesTest, AppsPagesShowTheConfigurationAndTheSchema) {
  Console& c = *console_;
  HttpResponse list = c.Get("/admin/apps", alice_);
  // The expected values come from the set-up: v2.1 from the version flag, user, host, port and
  // database from AppYAML, and two query files, products.yaml and orders.yaml. This check also
  // proves that the shop title is present, which the order comparison below relies on, because
  // find returns the largest possible value for a missing text.
  EXPECT_THAT(list.Body,
              AllOf(HasSubstr("<h2 class=\"card-title\">shop</h2> <small>v2.1</small>"),
                    HasSubstr("<code>shop.example.com</code>"),
                    HasSubstr("<code>shop_user@127.0.0.1:3306/shop_db</code>"),
                    HasSubstr("4 table(s)"), HasSubstr("2 fichier(s) de requêtes"),
                    HasSubstr("href=\"/admin/apps/shop\""), HasSubstr("+ Nouvelle App")));
  // blog comes before shop: apps are sorted by name.
  EXPECT_LT(list.Body.find("<h2 class=\"card-title\">blog</h2>"),
            list.Body.find("<h2 class=\"card-title\">shop</h2>"));
  EXPECT_THAT(c.Get("/admin/apps", bob_).Body, Not(HasSubstr("Nouvelle App")));

  HttpResponse shop = c.Get("/admin/apps/shop", alice_);
  ASSERT_EQ(shop.Status, 200);
  EXPECT_THAT(shop.Body, HasSubstr("<title>shop - TREVIK Admin</title>"));
  // Traced from kShopSchema: orders has three columns, two relations and both soft_delete and
  // cascade, shown as "*↓". order_lines lists both parts of its key in the declared order. notes
  // declares one column and no key, so the count stays at 1 while the key cell shows id.
  for (const char* row :
       {"<td><strong>orders</strong></td><td data-label=\"Colonnes\">3</td><td data-label=\"PK\">"
        "<code>id</code></td><td data-label=\"Relations (FK)\"><div><code>customer_id → customers"
        "</code></div><div><code>product_id → products</code></div></td><td "
        "data-label=\"SD/C\">*↓</td>",
        "<td><strong>order_lines</strong></td><td data-label=\"Colonnes\">2</td><td "
        "data-label=\"PK\"><code>order_id, line</code></td>",
        "<td><strong>customers</strong></td><td data-label=\"Colonnes\">1</td><td "
        "data-label=\"PK\"><code>code</code></td>",
        "<td><strong>notes</strong></td><td data-label=\"Colonnes\">1</td><td data-label=\"PK\">"
        "<code>id</code></td><td data-label=\"Relations (FK)\"></td><td data-label=\"SD/C\"></td>",
        "<td><code>DELETE</code></td><td data-label=\"Path\"><code>/products/{id}</code></td><td "
        "data-label=\"Handler\">delete_product</td>",
        "action=\"/admin/apps/shop/scan\"", "Scanner la base", "Schema - Tables", "Routes API"}) {
    EXPECT_THAT(shop.Body, HasSubstr(row));
  }
  // The scan is the super admins': an app admin's page of the same app offers no scan.
  HttpResponse bobShop = c.Get("/admin/apps/shop", bob_);
  // The status is checked first so that the missing scan button below cannot be explained by an
  // error page.
  ASSERT_EQ(bobShop.Status, 200);
  EXPECT_THAT(bobShop.Body, AllOf(HasSubstr("Schema - Tables"), Not(HasSubstr("/scan\"")),
                                  Not(HasSubstr("Scanner la base"))));
  // blog is built with both AppYAML flags false and has no schema file, so the page shows the
  // undefined text and leaves out the routes and schema sections instead of drawing empty tables.
  HttpResponse blog = c.Get("/admin/apps/blog", alice_);
  EXPECT_THAT(blog.Body, AllOf(HasSubstr("<em>Non définie</em>"), Not(HasSubstr("Routes API")),
                               Not(HasSubstr("Schema - Tables"))));
}

// A console without services, apps or a cron socket: the empty texts.
TEST(PagesEmpty, WithoutAppsOrServicesThePagesSaySo) {
  Console c;
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.110");
  ASSERT_FALSE(cookie.empty());
  EXPECT_THAT(c.Get("/admin/apps", cookie).Body, HasSubstr("Aucune application configurée."));
  EXPECT_THAT(c.Get("/admin/api/apps", cookie).Body, HasSubstr("Aucune application accessible"));
  // With no cron socket set the panel answers with its empty text; a socket that is set but
  // unreachable gives a 500 instead, as the next test checks.
  EXPECT_THAT(c.Get("/admin/api/cron/jobs", cookie).Body, HasSubstr("Aucun job cron configuré."));
  EXPECT_THAT(c.Get("/admin/api/services/health", cookie).Body, Not(HasSubstr("trevik-")));
}

// Services that are configured but not there: refused at once and shown as errors; a cron
// socket that refuses makes the cron panel fail.
TEST(PagesDown, MissingServicesAreErrorsNotHangs) {
  // Only supplies paths: nothing creates a socket in it, so connecting fails. It is declared
  // before the console and is therefore destroyed after it.
  TempDir sockets;
  ConsoleOptions opts;
  opts.DBSocket = sockets / "db.sock";
  opts.CronSocket = sockets / "cron.sock";
  Console c(opts);
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.111");
  HttpResponse health = c.Get("/admin/api/services/health", cookie);
  EXPECT_THAT(
      health.Body,
      HasSubstr("<strong>trevik-db</strong> <span class=\"badge badge-error\">Erreur</span>"));
  EXPECT_THAT(health.Body,
              HasSubstr("<strong>trevik-cron</strong> <span class=\"badge badge-error\">"));
  // LogsSocket is not set here, so logs is absent rather than shown as an error: being configured
  // decides what is listed, being reachable only decides the badge.
  EXPECT_THAT(health.Body, Not(HasSubstr("trevik-logs")));
  HttpResponse jobs = c.Get("/admin/api/cron/jobs", cookie);
  // Unlike the health panel, which turns a failure into a badge, this one fails as a whole. The
  // client gets a generic body, and the cause goes to the console's output, which is awaited
  // because it comes from another process.
  EXPECT_EQ(jobs.Status, 500);
  EXPECT_EQ(jobs.Body, "Internal Server Error\n");
  EXPECT_TRUE(c.process().WaitForOutput("[admin] cron jobs error: ", 60s));
}

}  // namespace
}  // namespace trevik::testing
