// query_email and service jobs of the real trevik-cron against the real trevik-db and the
// harness MariaDB, with a stand-in mail service recording every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "absl/time/clock.h"
#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tasks 100 and 102 belong to user 1, so grouping by user_id gives three groups: Alice with two
// tasks, Bob with one, and user 3, whose NULL email leaves nobody to write to. Bob's empty
// user_name and the NULL due_date of task 102 exercise missing values.
const char* kSchema = R"(
CREATE TABLE users (id INT PRIMARY KEY, email VARCHAR(100), user_name VARCHAR(100),
                    name VARCHAR(100));
CREATE TABLE projects (id INT PRIMARY KEY, project_name VARCHAR(100));
CREATE TABLE tasks (id INT PRIMARY KEY, user_id INT, project_id INT, title VARCHAR(200),
                    status_name VARCHAR(20), status_color VARCHAR(10), due_date DATETIME NULL);
INSERT INTO users VALUES (1, 'alice@example.com', 'Alice', 'A'), (2, 'bob@example.com', '', 'Bob'),
                         (3, NULL, 'Nobody', NULL);
INSERT INTO projects VALUES (10, 'Site'), (11, 'App');
INSERT INTO tasks VALUES
  (100, 1, 10, 'Relire le contrat', 'todo', '#f00', '2025-03-04 10:00:00'),
  (101, 2, 11, 'Appeler le fournisseur', 'doing', '#0f0', '2025-03-04 15:45:00'),
  (102, 1, 11, 'Signer', 'todo', '#f00', NULL),
  (103, 3, 10, 'Orpheline', 'todo', '#000', NULL);
)";

// ORDER BY t.id fixes the order in which groups first appear (users 1, 2, 3) and the order of
// tasks inside a digest; the exact JSON comparison depends on it. The text is placed inside a
// double-quoted YAML string, so it must hold no double quote or backslash.
const char* kDigestQuery =
    "SELECT t.user_id, u.email, u.user_name, u.name, t.title, p.project_name, t.status_name, "
    "t.status_color, t.due_date FROM tasks t JOIN users u ON u.id = t.user_id "
    "JOIN projects p ON p.id = t.project_id ORDER BY t.id";

// Four jobs for four outcomes: mail sent, no rows, a failing query and a service call. With
// max_attempts at 2, a failing job leaves two execution records.
std::string cronYAML() {
  // The first raw string ends with the opening quote of the YAML value and the one after the query
  // begins with the closing quote.
  return std::string(R"(retry:
  max_attempts: 2
  delay: 100ms
jobs:
  digest:
    type: query_email
    group_by: user_id
    template: daily_tasks
    query: ")") +
         kDigestQuery + R"("
  nothing:
    type: query_email
    template: t
    query: SELECT * FROM tasks WHERE id < 0
  broken:
    type: query_email
    template: t
    query: SELECT * FROM no_such_table
  peek:
    type: service
    service: db
    action: query
    params:
      app_id: other
      query: SELECT title FROM tasks ORDER BY id LIMIT 1
)";
}

TEST(CronQueryEmailTest, DigestsThroughTheRealDatabaseService) {
  // Both databases have a tasks table with a title column, so a query sent to the wrong one would
  // still succeed and show itself by returning 'not yours'.
  AppDatabase shopDB("cronmail"), otherDB("cronother");
  shopDB.Exec(kSchema);
  otherDB.Exec(
      "CREATE TABLE tasks (id INT PRIMARY KEY, title VARCHAR(50));"
      "INSERT INTO tasks VALUES (1, 'not yours');");
  DBService db({EntryFor("shop", shopDB), EntryFor("other", otherDB)});
  // The file goes into the database service's configuration root, which cron shares, and must be
  // there before cron starts.
  WriteFile(db.configRoot() + "/apps/shop/cron.yaml", cronYAML());

  TempDir dir;
  // Refuses Bob's address alone, so one run holds both an accepted and a failed message.
  StandIn smtp(dir / "smtp.sock", [](const protocol::Request& r) {
    if (r.StringParam("to") == "bob@example.com") {
      return protocol::Failure(r.ID, "SEND_FAILED", "relay refused");
    }
    return protocol::Success(r.ID, json::object());
  });
  StandIn logs(dir / "logs.sock");
  CronService cron(db.configRoot(), {db.socket(), smtp.socketPath(), logs.socketPath(), {}});

  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "shop"}, {"job", "digest"}}).ok());
  json e = cron.WaitExecutions("shop", "digest", 1);
  ASSERT_EQ(e.size(), 1u);
  // Alice's message is accepted; Bob's is refused and the orphan row has no address: the run
  // still succeeds (a failed message is not retried).
  EXPECT_TRUE(e[0]["success"]) << e[0];
  // Only accepted messages count: three groups, one refused and one without an address, leave 1.
  EXPECT_EQ(e[0]["result"], "sent 1 emails");
  // The refused request is recorded too, hence 2; the group without an address never reaches the
  // mail service.
  auto sent = smtp.WaitFor("send_template", 2, 60s);
  ASSERT_EQ(sent.size(), 2u);
  const protocol::Request* alice = nullptr;
  for (const auto& r : sent) {
    if (r.StringParam("to") == "alice@example.com") alice = &r;
  }
  ASSERT_NE(alice, nullptr);
  std::string data;
  protocol::AppendJson(data, *alice->Param("data"));
  const std::string today = absl::FormatTime("%d/%m/%Y", absl::Now(), absl::LocalTimeZone());
  // Compared as text, so key order and number form count as well: TaskCount must be 2, not 2.0.
  // Task 100, due at 10:00:00, gives "10:00", and the NULL date of task 102 gives an empty
  // DueTime.
  EXPECT_EQ(data, R"({"Date":")" + today +
                      R"(","Name":"Alice","TaskCount":2,"Tasks":[)"
                      R"({"DueTime":"10:00","Name":"Relire le contrat","Project":"Site",)"
                      R"("Status":"todo","StatusColor":"#f00"},{"DueTime":"","Name":"Signer",)"
                      R"("Project":"App","Status":"todo","StatusColor":"#f00"}]})");
  EXPECT_EQ(alice->StringParam("app_id"), "shop");
  EXPECT_EQ(alice->StringParam("template"), "daily_tasks");
  // The rows are mailed in order; each error is logged as its row is done.
  ASSERT_TRUE(
      cron.process().WaitForOutput("[cron] shop: email error for 2: smtp: relay refused", 60s));
  EXPECT_TRUE(
      cron.process().WaitForOutput("[cron] shop: email error for 3: no email field in row", 60s))
      << cron.process().Output();

  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "shop"}, {"job", "nothing"}}).ok());
  e = cron.WaitExecutions("shop", "nothing", 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["result"], "no data");

  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "shop"}, {"job", "broken"}}).ok());
  // Two records because the failed query is retried once; e[0] is the newest.
  e = cron.WaitExecutions("shop", "broken", 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_THAT(e[0]["error"].get<std::string>(),
              StartsWith("db query failed: Table '" + shopDB.name() + ".no_such_table'"));
  EXPECT_EQ(smtp.Received().size(), 2u);  // nothing more was sent

  // A service job reads its own app's database even when its params name another app.
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "shop"}, {"job", "peek"}}).ok());
  e = cron.WaitExecutions("shop", "peek", 1);
  ASSERT_EQ(e.size(), 1u);
  // The title of task 100, the lowest id in shop's table, recorded as JSON text.
  EXPECT_EQ(e[0]["result"], R"([{"title":"Relire le contrat"}])");

  EXPECT_EQ(cron.process().Stop(SIGTERM), 0);
}

// 5000 rows with i from 0 to 4999 and user_id i % 100 make 100 users of 50 tasks each. Ordered by
// id, one user's rows lie 100 apart (0, 100, 200...), so grouping has to gather rows that are not
// adjacent. The iteration limit is raised because the recursive query takes about 5000 steps.
TEST(CronQueryEmailTest, LargeDigest) {
  AppDatabase big("cronbig");
  big.Exec(
      "SET SESSION max_recursive_iterations = 100000;"
      "CREATE TABLE tasks (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT, email VARCHAR(50), "
      "title VARCHAR(50));"
      "INSERT INTO tasks (user_id, email, title) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "SELECT i % 100, CONCAT('u', i % 100, '@example.com'), CONCAT('task ', i) FROM n;");
  DBService db({EntryFor("big", big)});
  WriteFile(db.configRoot() + "/apps/big/cron.yaml",
            "jobs:\n  all:\n    type: query_email\n    group_by: user_id\n    template: t\n"
            "    query: SELECT user_id, email, title FROM tasks ORDER BY id\n");
  TempDir dir;
  StandIn smtp(dir / "smtp.sock");
  CronService cron(db.configRoot(), {db.socket(), smtp.socketPath(), "", {}});
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "big"}, {"job", "all"}}).ok());
  json e = cron.WaitExecutions("big", "all", 1, std::chrono::seconds(60));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["result"], "sent 100 emails");
  // The result text above fixes the number of mails; this loop checks that no group was split or
  // lost rows.
  for (const auto& r : smtp.Received()) {
    ASSERT_EQ((*r.Param("data"))["TaskCount"], 50.0);
  }
}

}  // namespace
}  // namespace trevik::testing
