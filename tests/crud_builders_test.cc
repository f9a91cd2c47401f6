// The CRUD statement builders against a real database: the statements built from an app's
// schema.yaml run through the real trevik-db (its `query` action, arguments bound) on the
// harness MariaDB, and the rows they leave behind are read back with hand-written SELECTs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/config/schema.h"
#include "internal/protocol/message.h"
#include "tests/support/support.h"

namespace trevik {
namespace {

using namespace std::chrono_literals;
using config::Statement;
using config::Table;
using config::Value;
using protocol::Json;

// Owner column, soft delete and a list order; created_at is filled by the database.
constexpr char kSchema[] = R"(app: crud
tables:
  tasks:
    columns:
      id: {type: int, primary: true, auto: true, required: true}
      user_id: {type: int, required: true, filter: owner}
      title: {type: string, length: 200, required: true}
      position: {type: int, default: "0"}
      created_at: {type: datetime, auto: true}
      deleted_at: {type: datetime}
    crud: [list, show, create, update, delete]
    order: position ASC
    soft_delete: true
  notes:
    columns:
      id: {type: int, primary: true, auto: true}
      title: {type: string, default: untitled}
    crud: [list, create, delete]
)";

constexpr char kTables[] = R"(
CREATE TABLE tasks (
  id INT AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL,
  title VARCHAR(200) NOT NULL,
  position INT NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  deleted_at DATETIME NULL
);
CREATE TABLE notes (
  id INT AUTO_INCREMENT PRIMARY KEY,
  title VARCHAR(100) NOT NULL DEFAULT 'untitled'
);
)";

class CrudBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MySQLSettings my = testing::HarnessMySQL();
    ASSERT_FALSE(my.Host.empty()) << "run through tests/harness/with-servers";
    db_ = "crud_builders_" + std::to_string(::getpid());
    testing::MySQLExec("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ + ";");
    testing::MySQLExec(kTables, db_);

    const std::string root = dir_ / "config";
    testing::WriteFile(dir_ / "db_pass", my.Password + "\n", 0600);
    testing::WriteFile(root + "/apps/crud/app.yaml",
                       "app: crud\ndatabase:\n  host: " + my.Host +
                           "\n  port: " + std::to_string(my.Port) + "\n  user: " + my.User +
                           "\n  password_file: " + (dir_ / "db_pass") + "\n  name: " + db_ + "\n");
    testing::WriteFile(root + "/apps/crud/schema.yaml", kSchema);

    // The schema the builders work from is the one the registry attached to the app.
    auto registry = config::NewRegistry(root);
    ASSERT_TRUE(registry->Load().ok());
    auto app = registry->GetByApp("crud");
    ASSERT_NE(app, nullptr);
    ASSERT_NE(app->Schema, nullptr);
    schema_ = app->Schema;
    tasks_ = &schema_->Tables.at("tasks");
    notes_ = &schema_->Tables.at("notes");

    logs_ = std::make_unique<testing::StandIn>(dir_ / "logs.sock");
    sock_ = dir_ / "db.sock";
    proc_ = std::make_unique<testing::Process>(
        TREVIK_DB_BIN, std::vector<std::string>{"-socket", sock_, "-config", root, "-logs-socket",
                                                logs_->socketPath()});
    ASSERT_TRUE(proc_->WaitForOutput("trevik-db started on " + sock_, 20s)) << proc_->Output();
  }

  void TearDown() override {
    if (proc_ && proc_->Running()) proc_->Stop(SIGTERM);
    if (!db_.empty()) testing::MySQLExec("DROP DATABASE IF EXISTS " + db_ + ";");
  }

  // Runs one statement through trevik-db's `query` action; the rows it answers.
  Json run(const std::string& sql, const std::vector<Value>& args = {}) {
    Json params = {{"app_id", "crud"}, {"query", sql}, {"args", Json::array()}};
    for (const Value& a : args) params["args"].push_back(a);
    auto resp = testing::CallOnce(sock_, protocol::NewRequest("query", params));
    EXPECT_TRUE(resp.ok()) << resp.status();
    if (!resp.ok()) return Json();
    EXPECT_TRUE(resp->ok()) << sql << ": " << (resp->Error ? resp->Error->Message : "");
    return resp->Result.value_or(Json());
  }
  Json run(const Statement& st) { return run(st.SQL, st.Args); }

  // The column `col` of every row, in row order.
  static std::vector<Json> column(const Json& rows, const std::string& col) {
    std::vector<Json> out;
    for (const Json& r : rows) out.push_back(r.at(col));
    return out;
  }
  // The id of the task with this title, read without any builder.
  int idOf(const std::string& title) {
    Json rows = run("SELECT id FROM tasks WHERE title = ?", {title});
    EXPECT_EQ(rows.size(), 1u) << title;
    return rows.size() == 1 ? static_cast<int>(rows[0]["id"].get<double>()) : -1;
  }
  Json titleRow(int id) {
    return run("SELECT title, user_id, deleted_at FROM tasks WHERE id = ?", {id});
  }

  testing::TempDir dir_;
  std::string db_, sock_;
  std::shared_ptr<const config::Schema> schema_;
  const Table* tasks_ = nullptr;
  const Table* notes_ = nullptr;
  std::unique_ptr<testing::StandIn> logs_;
  std::unique_ptr<testing::Process> proc_;
};

TEST_F(CrudBuildersTest, OwnedSoftDeleteTableRoundTrip) {
  // Insert: the automatic id and a key that is no column stay out of the statement.
  Statement ins = tasks_->BuildInsertQuery("tasks", {{"id", 999},
                                                     {"title", "write"},
                                                     {"position", 2},
                                                     {"user_id", 7},
                                                     {"nope", "x'); DROP TABLE tasks; --"}});
  EXPECT_EQ(ins.SQL, "INSERT INTO tasks (position, title, user_id) VALUES (?, ?, ?)");
  run(ins);
  run(tasks_->BuildInsertQuery("tasks", {{"title", "read"}, {"position", 1}, {"user_id", 7}}));
  run(tasks_->BuildInsertQuery("tasks", {{"title", "theirs"}, {"position", 0}, {"user_id", 8}}));
  const int write = idOf("write"), read = idOf("read"), theirs = idOf("theirs");
  EXPECT_NE(write, 999);
  EXPECT_EQ(run("SELECT COUNT(*) AS n FROM tasks")[0]["n"], 3);

  // List: the caller's rows only, in the schema's order; created_at filled by the database.
  const std::string list = tasks_->BuildListQuery("tasks");
  Json mine = run(list, {7});
  EXPECT_THAT(column(mine, "title"), ::testing::ElementsAre("read", "write"));
  EXPECT_FALSE(mine[0]["created_at"].is_null());
  EXPECT_THAT(column(run(list, {8}), "title"), ::testing::ElementsAre("theirs"));

  // Show: the key, then the owner.
  const std::string show = tasks_->BuildShowQuery("tasks");
  Json one = run(show, {write, 7});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["title"], "write");
  EXPECT_EQ(one[0]["position"], 2);
  EXPECT_TRUE(run(show, {write, 8}).empty());

  // Update: another owner changes nothing; the owner does; key and owner are never set.
  Statement wrongOwner =
      tasks_->BuildUpdateQuery("tasks", write, 8, {{"title", "stolen"}, {"user_id", 8}});
  EXPECT_EQ(wrongOwner.SQL, "UPDATE tasks SET title = ? WHERE id = ? AND user_id = ?");
  run(wrongOwner);
  EXPECT_EQ(titleRow(write)[0]["title"], "write");
  run(tasks_->BuildUpdateQuery("tasks", write, 7, {{"title", "written"}, {"position", 5}}));
  Json changed = titleRow(write);
  EXPECT_EQ(changed[0]["title"], "written");
  EXPECT_EQ(changed[0]["user_id"], 7);
  // Nothing updatable: nothing to run.
  EXPECT_EQ(tasks_->BuildUpdateQuery("tasks", write, 7, {{"id", 1}, {"user_id", 8}}), Statement{});

  // Soft delete through an update of deleted_at: gone from list and show, still in the table.
  run(tasks_->BuildUpdateQuery("tasks", read, 7, {{"deleted_at", "2024-01-02 03:04:05"}}));
  EXPECT_THAT(column(run(list, {7}), "title"), ::testing::ElementsAre("written"));
  EXPECT_TRUE(run(show, {read, 7}).empty());
  EXPECT_EQ(titleRow(read)[0]["deleted_at"], "2024-01-02T03:04:05Z");

  // Delete: another owner removes nothing; the owner removes the row for good.
  run(tasks_->BuildDeleteQuery("tasks", write, 8));
  EXPECT_EQ(titleRow(write).size(), 1u);
  run(tasks_->BuildDeleteQuery("tasks", read, 7));
  EXPECT_TRUE(titleRow(read).empty());  // soft-delete table, real delete
  EXPECT_THAT(column(run("SELECT id FROM tasks ORDER BY id"), "id"),
              ::testing::ElementsAre(write, theirs));

  // Without an owner identifier the statements are not restricted to an owner.
  run(tasks_->BuildUpdateQuery("tasks", theirs, nullptr, {{"title", "any"}}));
  EXPECT_EQ(titleRow(theirs)[0]["title"], "any");
  run(tasks_->BuildDeleteQuery("tasks", theirs, nullptr));
  EXPECT_TRUE(titleRow(theirs).empty());
}

TEST_F(CrudBuildersTest, TableWithoutOwner) {
  // No qualifying column: a row of defaults.
  Statement defaults = notes_->BuildInsertQuery("notes", {{"id", 5}});
  EXPECT_EQ(defaults.SQL, "INSERT INTO notes () VALUES ()");
  run(defaults);
  const std::string tricky = "O'Brien\"; DROP TABLE notes; -- :title";
  run(notes_->BuildInsertQuery("notes", {{"title", tricky}}));

  const std::string list = notes_->BuildListQuery("notes");
  EXPECT_EQ(list, "SELECT id, title FROM notes");
  Json rows = run(list + " ORDER BY id");
  EXPECT_THAT(column(rows, "title"), ::testing::ElementsAre("untitled", tricky));
  const int first = static_cast<int>(rows[0]["id"].get<double>());

  Json shown = run(notes_->BuildShowQuery("notes"), {first});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "untitled");

  // An owner identifier means nothing for a table without owner column.
  run(notes_->BuildUpdateQuery("notes", first, 42, {{"title", "renamed"}}));
  EXPECT_EQ(run(notes_->BuildShowQuery("notes"), {first})[0]["title"], "renamed");
  run(notes_->BuildDeleteQuery("notes", first, 42));
  EXPECT_THAT(column(run(list), "title"), ::testing::ElementsAre(tricky));
}

}  // namespace
}  // namespace trevik
