// The database scan through the real trevik-db on the harness MariaDB: an app created the way
// the console creates one, its live tables turned into schema.yaml, the files generated from
// it, and the generated statements run through trevik-db again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/config/schema.h"
#include "internal/config/sql_names.h"
#include "internal/provision/app_create.h"
#include "internal/provision/app_names.h"
#include "internal/provision/generators.h"
#include "internal/provision/schema_scan.h"
#include "tests/db_support.h"
#include "tests/provision_fixtures.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database, a configuration tree holding the one app scanapp, and a
// trevik-db process serving that tree. SetUp builds them in dependency order: the tables and the
// app's files must exist before the process starts, and the pool is made once its socket is up.
// Tests reach the service two ways: the scan goes through pool_, while run() and the direct
// CallRaw calls send requests to the same socket. db_->Exec changes the database directly, so what
// comes back through the service can be checked against known rows.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<AppDatabase>("scan");
    db_->Exec(kTables);
    root_ = dir_ / "config";
    std::filesystem::create_directories(dir_ / "secrets");
    MySQLSettings my = HarnessMySQL();
    provision::NewApp app;
    app.Name = "scanapp";
    app.BasePath = "/api";
    app.Hosts = {"scan.example.com"};
    app.DBHost = my.Host;
    app.DBPort = std::to_string(my.Port);
    app.DBUser = db_->user();
    app.DBName = db_->name();
    app.DBPassword = db_->password();
    // A fatal failure here leaves SetUp early; gtest then skips the test body but still calls
    // TearDown, which is why TearDown checks proc_ for null.
    ASSERT_TRUE(provision::CreateApp(root_, dir_ / "secrets", app, nullptr).ok());

    // Created before the process, which is given this socket's path on its command line. Being
    // declared before proc_, it is also destroyed after it.
    logs_ = std::make_unique<StandIn>(dir_ / "logs.sock");
    socket_ = dir_ / "db.sock";
    proc_ = std::make_unique<Process>(
        TREVIK_DB_BIN, std::vector<std::string>{"-socket", socket_, "-config", root_,
                                                "-logs-socket", logs_->socketPath()});
    ASSERT_TRUE(WaitForSocket(socket_, 20s)) << proc_->Output();
    pool_ = std::make_unique<protocol::Pool>(socket_, 2);
  }
  void TearDown() override {
    if (proc_ && proc_->Running()) proc_->Stop(SIGTERM);
  }

  std::string appFile(const std::string& rel) const { return root_ + "/apps/scanapp/" + rel; }

  // The rows of one statement run through trevik-db.
  json run(const config::Statement& st) {
    // Starting from an explicit array makes a statement without arguments send [] rather than
    // null.
    json args = json::array();
    for (const auto& a : st.Args) args.push_back(a);
    // The SQL text itself travels in the request, so statements generated after the service
    // started can be run without it knowing the generated files.
    Answer a =
        CallRaw(socket_, "query", {{"app_id", "scanapp"}, {"query", st.SQL}, {"args", args}});
    // This has to be an EXPECT: the ASSERT macros return without a value and cannot be used in a
    // function that returns json.
    EXPECT_TRUE(a.ok()) << st.SQL << ": " << a.Raw;
    return a.result();
  }

  TempDir dir_;
  std::string root_, socket_;
  std::unique_ptr<AppDatabase> db_;
  std::unique_ptr<StandIn> logs_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<protocol::Pool> pool_;
};

std::vector<std::string> titles(const json& rows) {
  std::vector<std::string> out;
  // A row lacking the title column still contributes an entry, "?", so it shows up as a mismatch
  // in the comparison instead of shortening the list.
  for (const auto& r : rows) out.push_back(r.value("title", "?"));
  return out;
}

TEST_F(ScanTest, LiveTablesBecomeSchemaQueriesAndRoutes) {
  LogCapture logs;
  auto count =
      provision::ScanAndGenerateSchema(base::Context::Background(), pool_.get(), root_, "scanapp");
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_EQ(*count, 6);
  EXPECT_EQ(ReadFile(appFile("schema.yaml")), kSchemaYAML);
  EXPECT_FALSE(logs.Has("left out"));

  ASSERT_TRUE(provision::GenerateQueriesFromSchema(root_, "scanapp").ok());
  ASSERT_TRUE(provision::UpdateLoginData(root_, "scanapp").ok());
  ASSERT_TRUE(provision::GenerateRoutesFromSchema(root_, "scanapp").ok());
  // Nothing lands outside the app's directory.
  std::set<std::string> tree;
  // The walk starts at the temporary directory, above config, so files written beside the
  // configuration tree are seen too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    tree.insert(std::filesystem::relative(e.path(), dir_.path()).string());
  }
  // One of the tables is named ../../other/app, which would climb out of queries/ if used as a
  // file name. Exact equality catches that as well as any leftover file; the table appears in the
  // login data but has no query file of its own.
  EXPECT_EQ(tree,
            (std::set<std::string>{
                "config", "config/apps", "config/apps/scanapp", "config/apps/scanapp/app.yaml",
                "config/apps/scanapp/schema.yaml", "config/apps/scanapp/queries",
                "config/apps/scanapp/queries/auth.yaml", "config/apps/scanapp/queries/notes.yaml",
                "config/apps/scanapp/queries/projects.yaml",
                "config/apps/scanapp/queries/tasks.yaml", "secrets", "secrets/scanapp_db_pass",
                "secrets/scanapp_jwt_secret", "logs.sock", "db.sock"}));

  // The registry reads every file back.
  config::Registry reg(root_);
  ASSERT_TRUE(reg.Load().ok());
  auto app = reg.GetByApp("scanapp");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->Schema, nullptr);
  EXPECT_EQ(app->Schema->Tables.size(), 6u);
  EXPECT_TRUE(app->Schema->Tables.at("projects").IsCascade());
  EXPECT_FALSE(app->Schema->Tables.at("tasks").IsCascade());
  // The key of tags is not called id, so this shows that the scan takes the key from the table
  // rather than assuming a name.
  EXPECT_EQ(app->Schema->Tables.at("tags").GetPrimaryKey(), "a");
  EXPECT_EQ(app->Routes.size(), 4u + 3 * 5);

  // The generated statements on the live data.
  db_->Exec(R"sql(
INSERT INTO users (id, email) VALUES (1, 'a@x'), (2, 'b@x');
INSERT INTO projects (id, user_id, name) VALUES (1, 1, 'p1'), (2, 2, 'p2');
INSERT INTO tasks (id, project_id, user_id, title, position) VALUES
  (1, 1, 1, 'second', 2), (2, 1, 1, 'first', 1), (3, 2, 2, 'theirs', 0);
)sql");
  const auto& q = config::Queries::OrEmpty(app->Queries);
  auto list = q.GetQuery("tasks", "list");
  ASSERT_TRUE(list.has_value());
  // User 1 owns the tasks at positions 2 and 1, so ordering by position puts "first" ahead of
  // "second"; task 3 belongs to user 2 and is filtered out.
  EXPECT_THAT(titles(run(list->Build("user", {{"user_id", 1}}))),
              ::testing::ElementsAre("first", "second"));
  // The admin form takes no user_id and applies no owner filter: positions 0, 1 and 2 give
  // "theirs", "first", "second".
  EXPECT_THAT(titles(run(list->Build("admin", {}))),
              ::testing::ElementsAre("theirs", "first", "second"));
  auto show = q.GetQuery("tasks", "show");
  ASSERT_TRUE(show.has_value());
  json one = run(show->Build("user", {{"id", 1}, {"user_id", 1}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["title"], "second");
  EXPECT_FALSE(one[0].contains("user_id"));
  // Task 3 exists but belongs to user 2, so a matching id alone must not return it to user 1.
  EXPECT_TRUE(run(show->Build("user", {{"id", 3}, {"user_id", 1}})).empty());

  auto login = q.GetMap("auth", "login_data");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->size(), 4u);  // ../../other/app, notes, projects, tasks
  // The map holds one SQL text per table; pairing it with the argument 2 forms a statement that
  // selects user 2's rows, here only task 3.
  EXPECT_THAT(titles(run({login->at("tasks"), {2}})), ::testing::ElementsAre("theirs"));
  json projects = run({login->at("projects"), {1}});
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "p1");

  // The names that are no plain identifiers, quoted in the generated statements.
  db_->Exec(
      "INSERT INTO notes (id, `body text`, user_id) VALUES (1, 'hello', 1);"
      "INSERT INTO `../../other/app` (id, user_id) VALUES (5, 1), (6, 2);");
  auto notes = q.GetQuery("notes", "list");
  ASSERT_TRUE(notes.has_value());
  // The stored text has no WHERE clause; the owner condition is added by Build according to the
  // role. Only the name with a space needs backquotes.
  EXPECT_EQ(notes->Query, "SELECT id, `body text`, deleted_at\nFROM notes");
  EXPECT_EQ(run(notes->Build("user", {{"user_id", 1}})),
            (json::array({{{"id", 1}, {"body text", "hello"}, {"deleted_at", nullptr}}})));
  EXPECT_EQ(run({login->at("../../other/app"), {2}}), (json::array({{{"id", 6}}})));

  // The write definitions name real columns: an insert of the create fields succeeds.
  auto create = q.GetCUD("tasks", "create");
  ASSERT_TRUE(create.has_value());
  // id is not among the fields, so the insert below relies on the database to supply it.
  EXPECT_EQ(create->Fields,
            (std::vector<std::string>{"position", "project_id", "title", "user_id"}));
  const config::Table& tasks = app->Schema->Tables.at("tasks");
  run(tasks.BuildInsertQuery(
      create->Table, {{"position", 3}, {"project_id", 1}, {"title", "third"}, {"user_id", 1}}));
  // Position 3 sorts after 1 and 2, so the new row must come last.
  EXPECT_THAT(titles(run(list->Build("user", {{"user_id", 1}}))),
              ::testing::ElementsAre("first", "second", "third"));
}

// The reserved-word list against the server itself: every keyword the harness MariaDB knows,
// written the way the generators write names, stands for the column or table of that name, in
// a select list and after FROM. A keyword missing from the list fails here (a syntax error, or
// a bare CURRENT_DATE answering today's date instead of the column's value).
TEST_F(ScanTest, EveryKeywordWrittenAsANameIsThatName) {
  Answer kw = CallRaw(socket_, "query",
                      {{"app_id", "scanapp"},
                       {"query", "SELECT WORD FROM information_schema.KEYWORDS"},
                       {"args", json::array()}});
  ASSERT_TRUE(kw.ok()) << kw.Raw;
  std::vector<std::string> words;
  for (const auto& row : kw.result()) {
    const std::string w = row.value("WORD", "");
    // The table below has its own id column, and MariaDB compares column names without regard to
    // case, so adding ID would be a duplicate.
    if (provision::IsRoutableName(w) && w != "ID") words.push_back(w);
  }
  // Guards against a short or empty word list, with which the loops below would pass while
  // checking little or nothing.
  ASSERT_GT(words.size(), 500u);

  std::string create = "CREATE TABLE keywords (id INT PRIMARY KEY";
  // Every word is quoted here whether reserved or not, so creating the table does not depend on
  // SQLName, the function being tested.
  for (const auto& w : words) create += ", " + config::QuoteIdentifier(w) + " INT";
  db_->Exec(create + ")");
  json data = {{"id", 1}};
  // Each column stores its own index, for example 7 in the column of words[7], so a value from
  // another column or from a built-in function is told apart.
  for (size_t i = 0; i < words.size(); ++i) data[words[i]] = static_cast<int>(i);
  Answer ins =
      CallRaw(socket_, "insert", {{"app_id", "scanapp"}, {"table", "keywords"}, {"data", data}});
  ASSERT_TRUE(ins.ok()) << ins.Raw;

  std::string select = "SELECT id";
  for (const auto& w : words) select += ", " + config::SQLName(w);
  json rows = run({select + "\nFROM keywords WHERE id = ?", {1}});
  ASSERT_EQ(rows.size(), 1u);
  for (size_t i = 0; i < words.size(); ++i) {
    // If the row has no column of that name, the fallback is a null json, which equals no integer.
    EXPECT_EQ(rows[0].value(words[i], json()), static_cast<int>(i)) << words[i];
  }

  // One statement per word, since a failing statement reports a single error and would hide the
  // words after it.
  for (const auto& w : words) {
    Answer a = CallRaw(socket_, "query",
                       {{"app_id", "scanapp"},
                        {"query", "SELECT id\nFROM " + config::SQLName(w) + " WHERE user_id = ?"},
                        {"args", json::array({1})}});
    // No such table: the statement parsed with the word as a table name.
    EXPECT_THAT(a.message(), ::testing::HasSubstr("doesn't exist")) << w << ": " << a.Raw;
  }
}

TEST_F(ScanTest, FailuresLeaveTheFilesAlone) {
  const std::string schemaPath = appFile("schema.yaml");
  // The comment line acts as a marker: a file regenerated from the tables would not contain it, so
  // even a successful rewrite would be noticed.
  WriteFile(schemaPath, "app: scanapp\n# kept\n");
  const std::string before = ReadFile(schemaPath);

  EXPECT_EQ(provision::ScanAndGenerateSchema(base::Context::Background(), nullptr, root_, "scanapp")
                .status()
                .message(),
            "db service not available");

  // The db service down.
  protocol::Pool down(dir_ / "nothing.sock", 2);
  // Nothing listens at this path and no socket file exists, so the failure comes from dialling and
  // carries the system's text for a missing file.
  auto s = provision::ScanAndGenerateSchema(base::Context::Background(), &down, root_, "scanapp");
  EXPECT_EQ(s.status().message(),
            "introspect call: dial " + (dir_ / "nothing.sock") + ": No such file or directory");

  // The db service answering an error: an app it did not load.
  std::filesystem::create_directories(root_ + "/apps/ghost");
  s = provision::ScanAndGenerateSchema(base::Context::Background(), pool_.get(), root_, "ghost");
  EXPECT_TRUE(base::SV(s.status().message()).starts_with("introspect failed: ")) << s.status();
  // A failed scan must not create a schema.yaml where there was none, just as it must not alter an
  // existing one.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/apps/ghost/schema.yaml"));

  // Answers of the wrong shape, from a stand-in.
  struct Case {
    protocol::Response resp;
    std::string want;
  };
  // The error answer has no message, so the text ends without the colon seen for ghost. The others
  // cover a result that is a string, a missing result, a missing tables key and an empty tables
  // list; the last two share one message.
  const std::vector<Case> cases = {
      {{"x", "error", std::nullopt, std::nullopt, std::nullopt}, "introspect failed"},
      {{"x", "success", json("tables"), std::nullopt, std::nullopt}, "invalid introspect result"},
      {{"x", "success", std::nullopt, std::nullopt, std::nullopt}, "invalid introspect result"},
      {{"x", "success", json::object(), std::nullopt, std::nullopt}, "no tables in result"},
      {{"x", "success", json{{"tables", json::array()}}, std::nullopt, std::nullopt},
       "no tables in result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StandIn odd(dir_ / "odd.sock", [&](const protocol::Request& r) {
      protocol::Response resp = c.resp;
      // The canned "x" is replaced by the ID of the actual request, so the answer matches the call
      // and only its shape is under test.
      resp.ID = r.ID;
      return resp;
    });
    protocol::Pool pool(odd.socketPath(), 1);
    EXPECT_EQ(provision::ScanAndGenerateSchema(base::Context::Background(), &pool, root_, "scanapp")
                  .status()
                  .message(),
              c.want);
    auto got = odd.WaitFor("introspect", 1, 60s);
    ASSERT_EQ(got.size(), 1u);
    // Also checks the outgoing side: the scan sends its own timeout and names just the app.
    EXPECT_EQ(got[0].TimeoutMs, provision::kIntrospectTimeoutMs);
    EXPECT_EQ(got[0].Params, (json{{"app_id", "scanapp"}}));
  }
  EXPECT_EQ(ReadFile(schemaPath), before);

  // A schema.yaml that cannot be written (a directory in its place).
  std::filesystem::remove(schemaPath);
  // The service answers properly this time, so the scan reaches the write. A directory at the path
  // makes that fail even for root, whom file modes would not stop.
  std::filesystem::create_directories(schemaPath + "/x");
  s = provision::ScanAndGenerateSchema(base::Context::Background(), pool_.get(), root_, "scanapp");
  EXPECT_TRUE(
      base::SV(s.status().message()).starts_with("write schema.yaml: write " + schemaPath + ": "))
      << s.status();
}

}  // namespace
}  // namespace trevik::testing
