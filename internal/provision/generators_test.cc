/*
 * Checks the schema-driven generators end to end: a schema goes in as text, and the files they
 * write are compared as text or read back through config::ParseQueryFile and config::Registry. App
 * creates an app in a temporary directory and puts the test's schema.yaml in place; RunAll then
 * runs queries, login data and routes in that order. The first two can both write
 * queries/auth.yaml, so each has to keep the other entries there. Column quoting is tested one
 * level lower, by handing generateTableQueries a table mapping built in memory.
 */
#include "internal/provision/generators.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/config/schema.h"
#include "internal/provision/app_create.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace trevik::provision {
namespace {

using testing::Tree;

// tasks exercises everything at once: an owner column, a position to sort by, soft deletion and
// all five operations. users has an empty crud list, so it stands for a table that is in the
// schema but not exposed.
constexpr char kTasksSchema[] = R"(app: shop
tables:
    tasks:
        columns:
            created_at: {type: datetime}
            deleted_at: {type: datetime}
            id: {type: int, primary: true, auto: true, required: true}
            position: {type: int}
            title: {type: string, length: 200}
            user_id: {type: int, filter: owner, foreign: users.id}
        crud: [list, show, create, update, delete]
        soft_delete: true
    users:
        columns:
            email: {type: string, unique: true}
            id: {type: int, primary: true, auto: true}
        crud: []
)";

// Shared by list, show, update and delete; create has no row to filter yet and carries none. The
// empty admin entry means no condition, and default applies to a role without its own entry, such
// as user.
constexpr char kOwnerFilter[] =
    "    filters:\n"
    "        admin: \"\"\n"
    "        default: user_id = :user_id\n";

// The exact file text, so key order and indentation count. SELECT puts id first, then the other
// columns by name, and leaves out user_id. The create fields drop the auto id and both timestamps;
// update drops user_id as well. The std::string around the first literal is needed because two
// character arrays cannot be joined with +.
const std::string kTasksQueries = std::string(
                                      "# Requêtes CRUD tasks\n"
                                      "# Généré automatiquement depuis schema.yaml\n"
                                      "\n"
                                      "create:\n"
                                      "    fields:\n"
                                      "        - position\n"
                                      "        - title\n"
                                      "        - user_id\n"
                                      "    table: tasks\n"
                                      "delete:\n") +
                                  kOwnerFilter +
                                  "    table: tasks\n"
                                  "list:\n" +
                                  kOwnerFilter +
                                  "    order: position ASC\n"
                                  "    query: |-\n"
                                  "        SELECT id, created_at, deleted_at, position, title\n"
                                  "        FROM tasks\n"
                                  "show:\n" +
                                  kOwnerFilter +
                                  "    query: |-\n"
                                  "        SELECT id, created_at, deleted_at, position, title\n"
                                  "        FROM tasks WHERE id = :id\n"
                                  "update:\n"
                                  "    fields:\n"
                                  "        - position\n"
                                  "        - title\n" +
                                  kOwnerFilter + "    table: tasks\n";

// The four routes that precede the table routes in app.yaml. Only register and login say auth:
// false; the other two leave the key out, which the registry reads as unset rather than true.
std::string authRoutes(const std::string& app) {
  return "    - auth: false\n"
         "      method: POST\n"
         "      path: /auth/register\n"
         "      scenario: " +
         app +
         "/auth/register\n"
         "    - auth: false\n"
         "      method: POST\n"
         "      path: /auth/login\n"
         "      scenario: " +
         app +
         "/auth/login\n"
         "    - method: POST\n"
         "      path: /auth/logout\n"
         "      scenario: " +
         app +
         "/auth/logout\n"
         "    - method: GET\n"
         "      path: /auth/me\n"
         "      scenario: " +
         app + "/auth/me\n";
}

std::string tableRoute(const std::string& method, const std::string& path,
                       const std::string& scenario) {
  return "    - method: " + method + "\n      path: " + path + "\n      scenario: " + scenario +
         "\n";
}

// An app made the way the console makes one, with a schema.yaml of its own.
struct App {
  // Declaration order matters here: members are initialised top to bottom, root is built from dir
  // and appDir from root.
  testing::TempDir dir;
  std::string root = dir / "config";
  std::string appDir = root + "/apps/shop";

  // Goes through the form and CreateApp, so app.yaml starts out as a new app's does. The schema is
  // written last, so the test's text is what the generators read. EXPECT is used because gtest's
  // ASSERT macros return from the function and do not compile in a constructor.
  explicit App(const std::string& schema) {
    std::filesystem::create_directories(dir / "secrets");
    auto app = NewAppFromForm({{"app_name", "shop"},
                               {"version", "1.0"},
                               {"base_path", "/api"},
                               {"hosts", "shop.example.com"},
                               {"db_host", "db.local"},
                               {"db_port", "3306"},
                               {"db_user", "shop"},
                               {"db_name", "shop"},
                               {"db_password", "pw"},
                               {"jwt_expiry", ""}});
    EXPECT_TRUE(app.ok());
    EXPECT_TRUE(CreateApp(root, dir / "secrets", *app, nullptr).ok());
    testing::WriteFile(appDir + "/schema.yaml", schema);
  }
  std::string Read(const std::string& rel) const { return testing::ReadFile(appDir + "/" + rel); }
  // Update keeps the first error but does not stop the run: when the first step fails, the other
  // two still execute and the first step's status is returned.
  absl::Status RunAll() const {
    absl::Status s = GenerateQueriesFromSchema(root, "shop");
    s.Update(UpdateLoginData(root, "shop"));
    s.Update(GenerateRoutesFromSchema(root, "shop"));
    return s;
  }
};

TEST(Generators, TablesWithOwnersGiveQueriesLoginDataAndRoutes) {
  App a(kTasksSchema);
  // The streamed RunAll is evaluated only when the assertion fails, so a passing test runs the
  // generators once.
  ASSERT_TRUE(a.RunAll().ok()) << a.RunAll();

  EXPECT_EQ(a.Read("queries/tasks.yaml"), kTasksQueries);
  EXPECT_FALSE(std::filesystem::exists(a.appDir + "/queries/users.yaml"));
  // Login data uses a positional ? where the table's own queries use :user_id, and its ordering is
  // part of the SQL text. users has no owner column and so no entry.
  EXPECT_EQ(a.Read("queries/auth.yaml"),
            "# Requêtes d'authentification\n"
            "# login_data généré automatiquement depuis schema.yaml\n"
            "\n"
            "login_data:\n"
            "    tasks: |-\n"
            "        SELECT id, created_at, deleted_at, position, title\n"
            "        FROM tasks WHERE user_id = ? ORDER BY position\n");
  // Top-level keys come out sorted, which places routes between logs and version. The version
  // stays quoted so that it reads back as the text 1.0 and not as a number, while the port stays a
  // bare integer.
  EXPECT_EQ(a.Read("app.yaml"),
            "# Application shop\n"
            "# Routes générées automatiquement depuis schema.yaml\n"
            "\n"
            "app: shop\n"
            "auth:\n"
            "    jwt_expiry: null\n"
            "    jwt_secret_file: " +
                a.dir.path() +
                "/secrets/shop_jwt_secret\n"
                "base_path: /api\n"
                "database:\n"
                "    host: db.local\n"
                "    name: shop\n"
                "    password_file: " +
                a.dir.path() +
                "/secrets/shop_db_pass\n"
                "    port: 3306\n"
                "    user: shop\n"
                "hosts:\n"
                "    - shop.example.com\n"
                "logs:\n"
                "    retention_days: 30\n"
                "routes:\n" +
                authRoutes("shop") + tableRoute("GET", "/tasks", "shop/tasks/list") +
                tableRoute("POST", "/tasks", "shop/tasks/create") +
                tableRoute("GET", "/tasks/{id}", "shop/tasks/show") +
                tableRoute("PUT", "/tasks/{id}", "shop/tasks/update") +
                tableRoute("DELETE", "/tasks/{id}", "shop/tasks/delete") + "version: \"1.0\"\n");

  // What the registry makes of the files.
  config::Registry reg(a.root);
  ASSERT_TRUE(reg.Load().ok());
  auto app = reg.GetByApp("shop");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Version, "1.0");
  EXPECT_EQ(app->Database.Port, 3306);
  // The null in app.yaml, from the empty form field, is read back as the default of 24h.
  EXPECT_EQ(app->Auth.JWTExpiry, "24h");
  ASSERT_EQ(app->Routes.size(), 9u);
  EXPECT_EQ(app->Routes[0].Auth, std::optional<bool>(false));
  EXPECT_EQ(app->Routes[2].Auth, std::nullopt);
  EXPECT_EQ(app->Routes[8].Path, "/tasks/{id}");
  const auto& q = config::Queries::OrEmpty(app->Queries);
  EXPECT_EQ(q.FileCount(), 2u);
  auto list = q.GetQuery("tasks", "list");
  ASSERT_TRUE(list.has_value());
  // The role user has no filter entry, so default applies: its condition goes in ahead of the
  // order, and :user_id turns into ? with 7 as the argument.
  EXPECT_EQ(list->Build("user", {{"user_id", 7}}),
            (config::Statement{"SELECT id, created_at, deleted_at, position, title\nFROM tasks "
                               "WHERE user_id = ? ORDER BY position ASC",
                               {7}}));
  EXPECT_EQ(list->Build("admin", {{"user_id", 7}}).Args.size(), 0u);
  auto update = q.GetCUD("tasks", "update");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->Fields, (std::vector<std::string>{"position", "title"}));
  EXPECT_EQ(update->GetFilter("admin"), "");
  EXPECT_EQ(update->GetFilter("user"), "user_id = :user_id");
}

// Without an owner column there is no login data to write, and with an empty crud list no query
// file and no table route. Only the authentication routes reach app.yaml.
TEST(Generators, NoOwnerColumnAnywhere) {
  App a(R"(app: shop
tables:
    notes:
        columns:
            id: {type: int, primary: true}
            body: {type: text}
        crud: []
)");
  // The text has no generated header, so the comparison below would show a rewrite even if the
  // query itself survived.
  testing::WriteFile(a.appDir + "/queries/auth.yaml", "register: INSERT INTO users VALUES (?)\n");
  ASSERT_TRUE(a.RunAll().ok());
  EXPECT_EQ(Tree(a.appDir + "/queries"), std::set<std::string>{"auth.yaml"});
  EXPECT_EQ(a.Read("queries/auth.yaml"), "register: INSERT INTO users VALUES (?)\n");
  const std::string yaml = a.Read("app.yaml");
  EXPECT_NE(yaml.find("routes:\n" + authRoutes("shop") + "version:"), std::string::npos) << yaml;
}

// crud selects the routes, which come in the fixed order list before delete although the schema
// names delete first. The query file ignores the selection and holds all five operations.
TEST(Generators, RoutesFollowTheCrudListButQueriesAreWhole) {
  App a(R"(app: shop
tables:
    items:
        columns:
            id: {type: int, primary: true, auto: true}
            user_id: {type: int}
        crud: [delete, list]
)");
  ASSERT_TRUE(a.RunAll().ok());
  const std::string yaml = a.Read("app.yaml");
  EXPECT_NE(yaml.find(authRoutes("shop") + tableRoute("GET", "/items", "shop/items/list") +
                      tableRoute("DELETE", "/items/{id}", "shop/items/delete") + "version:"),
            std::string::npos)
      << yaml;
  auto entries = config::ParseQueryFile(a.Read("queries/items.yaml"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 5u);
  // user_id without filter: owner gives the owner filters but no login data.
  EXPECT_FALSE(std::filesystem::exists(a.appDir + "/queries/auth.yaml"));
}

// queries/auth.yaml has three sources here: the hand-written register query, the table's five
// operations and the login data. The query step and the login step both write this file, so
// neither may drop entries it did not generate.
TEST(Generators, TableNamedAuthMergesWithTheAppsOwnQueries) {
  App a(R"(app: shop
tables:
    auth:
        columns:
            id: {type: int, primary: true, auto: true}
            token: {type: string}
            user_id: {type: int, filter: owner}
        crud: [list, show, create, update, delete]
)");
  // The old login_data entry names no table of the schema and must be gone afterwards, while
  // register must survive.
  testing::WriteFile(a.appDir + "/queries/auth.yaml",
                     "# hand-written\nregister: INSERT INTO users (email) VALUES (:email)\n"
                     "login_data:\n  old: SELECT 1\n");
  ASSERT_TRUE(a.RunAll().ok());
  const std::string text = a.Read("queries/auth.yaml");
  EXPECT_TRUE(
      text.starts_with("# Requêtes d'authentification\n"
                       "# login_data généré automatiquement depuis schema.yaml\n\n"))
      << text;
  auto entries = config::ParseQueryFile(text);
  ASSERT_TRUE(entries.ok()) << entries.status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"create", "delete", "list", "login_data", "register",
                                            "show", "update"}));
  EXPECT_EQ(entries->at("register").Scalar, "INSERT INTO users (email) VALUES (:email)");
  // login_data is replaced whole.
  const config::YamlValue& login = entries->at("login_data");
  ASSERT_EQ(login.Entries.size(), 1u);
  EXPECT_EQ(login.Entries[0].Key, "auth");
  EXPECT_EQ(login.Entries[0].Value.Scalar, "SELECT id, token\nFROM auth WHERE user_id = ?");
}

// Column names through the generator: plain ones stand bare, reserved words and names with
// odd characters become quoted identifiers, and the read queries still build around them.
TEST(Generators, ColumnNamesNeedingQuotesAreQuoted) {
  struct Case {
    std::string name, inSQL;
  };
  // Reserved words are matched without regard to case, so Group and DESC are quoted while UserName
  // is not. A backtick inside a name is doubled. at:id and x where y check that Build does not
  // take the inside of a quoted name for a parameter or a WHERE clause; 2nd checks a leading
  // digit.
  const Case cases[] = {
      {"title", "title"},
      {"UserName", "UserName"},
      {"order", "`order`"},
      {"key", "`key`"},
      {"Group", "`Group`"},
      {"DESC", "`DESC`"},
      {"select", "`select`"},
      {"range", "`range`"},
      {"with blank", "`with blank`"},
      {"my-col", "`my-col`"},
      {"a;b", "`a;b`"},
      {"x` FROM users; --", "`x`` FROM users; --`"},
      {"at:id", "`at:id`"},
      {"x where y", "`x where y`"},
      {"2nd", "`2nd`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::YamlValue col = config::YamlValue::Map();
    col.Set("type", config::YamlValue::Text("string"));
    config::YamlValue cols = config::YamlValue::Map();
    // id and user_id are empty mappings: the owner filter expected below comes from the name
    // user_id alone, without filter: owner.
    cols.Set("id", config::YamlValue::Map());
    cols.Set(c.name, std::move(col));
    cols.Set("user_id", config::YamlValue::Map());
    config::YamlValue table = config::YamlValue::Map();
    table.Set("columns", std::move(cols));
    testing::TempDir dir;
    ASSERT_TRUE(generateTableQueries(dir.path(), "t", table).ok());
    auto entries = config::ParseQueryFile(testing::ReadFile(dir / "t.yaml"));
    ASSERT_TRUE(entries.ok()) << entries.status();
    config::Queries q(std::map<std::string, config::Queries::Entries>{{"t", *entries}});

    auto list = q.GetQuery("t", "list");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->Query, "SELECT id, " + c.inSQL + "\nFROM t");
    // id is supplied although list has no use for it: in the at:id case, a parameter found inside
    // the quoted name would show up as an extra argument.
    EXPECT_EQ(list->Build("user", {{"user_id", 7}, {"id", 1}}),
              (config::Statement{"SELECT id, " + c.inSQL + "\nFROM t WHERE user_id = ?", {7}}));
    auto show = q.GetQuery("t", "show");
    ASSERT_TRUE(show.has_value());
    // The query's own id condition comes first and the filter is joined with AND, so the arguments
    // must be 1 and then 7.
    EXPECT_EQ(show->Build("user", {{"user_id", 7}, {"id", 1}}),
              (config::Statement{"SELECT id, " + c.inSQL + "\nFROM t WHERE id = ? AND user_id = ?",
                                 {1, 7}}));
    // The write definitions carry the name itself: trevik-db quotes it.
    auto create = q.GetCUD("t", "create");
    ASSERT_TRUE(create.has_value());
    EXPECT_NE(std::find(create->Fields.begin(), create->Fields.end(), c.name),
              create->Fields.end());
  }
}

// Table names: plain and reserved ones get their query file, routes and login data with the
// name quoted in SQL as needed; one that cannot name a file or a route gets login data only.
TEST(Generators, TableNamesNeedingQuotesAreQuoted) {
  // Each table stands for a different outcome. The raw string leaves \x01 alone; YAML's
  // double-quoted escape turns it into a control character, which makes the name invalid. The
  // first name, used as a path from queries/, would land in the config directory itself.
  App a(R"(app: shop
tables:
    "../../../escaped":
        columns:
            id: {type: int}
            user_id: {type: int, filter: owner}
        crud: [list]
    "line items":
        columns:
            id: {type: int}
            user_id: {type: int, filter: owner}
        crud: [list, show, create, update, delete]
    Group:
        columns:
            id: {type: int}
            user_id: {type: int, filter: owner}
        crud: [list]
    order:
        columns:
            id: {type: int, primary: true, auto: true}
            key: {type: string}
            position: {type: int}
            user_id: {type: int, filter: owner}
        crud: [list, show, create, update, delete]
    "bad\x01name":
        columns: {user_id: {type: int, filter: owner}}
        crud: [list]
)");
  testing::LogCapture logs;
  ASSERT_TRUE(a.RunAll().ok());
  EXPECT_EQ(
      Tree(a.dir.path() + "/config"),
      (std::set<std::string>{"apps/", "apps/shop/", "apps/shop/app.yaml", "apps/shop/schema.yaml",
                             "apps/shop/queries/", "apps/shop/queries/Group.yaml",
                             "apps/shop/queries/auth.yaml", "apps/shop/queries/order.yaml"}));
  auto order = config::ParseQueryFile(a.Read("queries/order.yaml"));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->at("list").Find("query")->Scalar, "SELECT id, `key`, position\nFROM `order`");
  EXPECT_EQ(order->at("create").Find("table")->Scalar, "order");
  auto group = config::ParseQueryFile(a.Read("queries/Group.yaml"));
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->at("show").Find("query")->Scalar, "SELECT id\nFROM `Group` WHERE id = :id");

  auto auth = config::ParseQueryFile(a.Read("queries/auth.yaml"));
  ASSERT_TRUE(auth.ok());
  // Copied into a map so that the comparison does not depend on the order of the entries. Four of
  // the five tables appear: those without a routable name keep their login data, and only the
  // invalid name is missing.
  std::map<std::string, std::string> login;
  for (const auto& [k, v] : auth->at("login_data").Entries) login[k] = v.Scalar;
  EXPECT_EQ(login, (std::map<std::string, std::string>{
                       {"../../../escaped", "SELECT id\nFROM `../../../escaped` WHERE user_id = ?"},
                       {"Group", "SELECT id\nFROM `Group` WHERE user_id = ?"},
                       {"line items", "SELECT id\nFROM `line items` WHERE user_id = ?"},
                       {"order",
                        "SELECT id, `key`, position\nFROM `order` WHERE user_id = ? "
                        "ORDER BY position"}}));

  const std::string yaml = a.Read("app.yaml");
  EXPECT_NE(yaml.find(authRoutes("shop") + tableRoute("GET", "/Group", "shop/Group/list") +
                      tableRoute("GET", "/order", "shop/order/list") +
                      tableRoute("POST", "/order", "shop/order/create")),
            std::string::npos)
      << yaml;
  EXPECT_EQ(yaml.find("escaped"), std::string::npos);
  EXPECT_EQ(yaml.find("line items"), std::string::npos);
  EXPECT_TRUE(logs.Has("[admin] generate: table \"line items\" gets no query file and no routes"));
  EXPECT_TRUE(logs.Has("[admin] generate: table \"bad\\x01name\" left out: not a valid name"));
}

TEST(Generators, BrokenOrEmptySchema) {
  {
    App a("app: shop\ntables: [unclosed\n");
    const std::string before = a.Read("app.yaml");
    for (const absl::Status& s :
         {GenerateQueriesFromSchema(a.root, "shop"), UpdateLoginData(a.root, "shop"),
          GenerateRoutesFromSchema(a.root, "shop")}) {
      EXPECT_TRUE(base::SV(s.message()).starts_with("parse schema: ")) << s;
    }
    EXPECT_EQ(a.Read("app.yaml"), before);
  }
  {
    App a("app: shop\n");
    const std::string before = a.Read("app.yaml");
    ASSERT_TRUE(a.RunAll().ok());
    EXPECT_EQ(a.Read("app.yaml"), before);
    EXPECT_EQ(Tree(a.appDir + "/queries"), std::set<std::string>{});
  }
  {
    App a(kTasksSchema);
    std::filesystem::remove(a.appDir + "/schema.yaml");
    absl::Status s = UpdateLoginData(a.root, "shop");
    EXPECT_EQ(s.message(),
              "read schema: open " + a.appDir + "/schema.yaml: No such file or directory");
    // The schema is put back so that the next failure comes from app.yaml, whose text is valid
    // YAML but a list where a mapping is needed.
    testing::WriteFile(a.appDir + "/schema.yaml", kTasksSchema);
    testing::WriteFile(a.appDir + "/app.yaml", "- not\n- a mapping\n");
    EXPECT_TRUE(base::SV(GenerateRoutesFromSchema(a.root, "shop").message())
                    .starts_with("parse app.yaml: "));
  }
}

}  // namespace
}  // namespace trevik::provision
