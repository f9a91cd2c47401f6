// insert, update and delete through the real trevik-db against the harness MariaDB.
#include <gtest/gtest.h>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// Runs insert, update and delete requests against a seeded database and checks both the answer and
// what the tables hold afterwards. Each test starts from its own fixture: SetUp creates and fills
// the tables, then starts a service that knows the database as "app". Call sends the action under
// test, while Rows reads the tables back through the same service's query action, so an answer is
// never the only evidence of a write. Failures that the service reports are collected by
// svc_->logs(), which the tests read separately from the answer.
class DBWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<AppDatabase>("write");
    // The expected values below depend on this seed: ids 1 to 3 are taken, so the next insert gets
    // 4, and qty adds up to 13. Two rows share qty 5, so a condition on qty alone matches two rows
    // and adding the name narrows it to one.
    db_->Exec(R"sql(
CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50) DEFAULT 'unnamed',
                    qty INT DEFAULT 0, note TEXT NULL);
CREATE TABLE plain (k VARCHAR(10) PRIMARY KEY, v INT);
CREATE TABLE `odd``name` (`order` INT, `a b` VARCHAR(10), `we``ird` INT);
INSERT INTO items (name, qty) VALUES ('apple', 3), ('pear', 5), ('plum', 5);
)sql");
    // EntryFor reads the database object, so db_ must exist before the service is built.
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{EntryFor("app", *db_)});
  }
  // params is a copy, so adding app_id leaves the caller's case as written, and a failure message
  // that dumps the case shows it without app_id.
  Answer Call(const std::string& action, json params) {
    params["app_id"] = "app";
    return svc_->Call(action, params);
  }
  json Rows(const std::string& sql) { return svc_->Query("app", sql).result(); }

  // Members are destroyed in reverse order, so svc_ goes before the database it is connected to.
  std::unique_ptr<AppDatabase> db_;
  std::unique_ptr<DBService> svc_;
};

TEST_F(DBWriteTest, InvalidParamsInOrder) {
  // When several parameters are wrong, the first in the order table, data, where is named: table 5
  // with data "x" complains of the table only. A value of the wrong JSON type counts as missing.
  // Empty objects are not listed, because they pass this check.
  struct Case {
    std::string action;
    json params;
    std::string message;
  } cases[] = {
      {"insert", json::object(), "table is required"},
      {"insert", {{"table", 5}, {"data", "x"}}, "table is required"},
      {"insert", {{"table", "items"}}, "data is required"},
      {"insert", {{"table", "items"}, {"data", json::array({1})}}, "data is required"},
      {"update", {{"table", "items"}, {"where", {{"id", 1}}}}, "data is required"},
      {"update", {{"table", "items"}, {"data", {{"qty", 1}}}}, "where is required"},
      {"update",
       {{"table", "items"}, {"data", {{"qty", 1}}}, {"where", "id = 1"}},
       "where is required"},
      {"delete", {{"table", nullptr}}, "table is required"},
      {"delete", {{"table", "items"}}, "where is required"},
      {"delete", {{"table", "items"}, {"where", json::array()}}, "where is required"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.action, c.params);
    EXPECT_EQ(a.code(), "INVALID_PARAMS") << c.action << " " << c.params.dump();
    EXPECT_EQ(a.message(), c.message) << c.action << " " << c.params.dump();
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) AS n FROM items"), json::parse(R"([{"n":3}])"));
  // Reports arrive apart from the answer, so their absence can only be checked after giving a
  // stray one time to come in.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(svc_->logs()->Received().empty());  // parameter errors are not reported
}

TEST_F(DBWriteTest, Insert) {
  Answer a = Call("insert",
                  {{"table", "items"}, {"data", {{"name", "fig"}, {"qty", 2}, {"note", nullptr}}}});
  ASSERT_TRUE(a.ok()) << a.Raw;
  // Comparing the raw text also pins the key order and the echoed request id, which a parsed
  // comparison would not.
  EXPECT_EQ(a.Raw, R"({"id":"t1","status":"success","result":{"insert_id":4}})");
  EXPECT_EQ(Rows("SELECT name, qty, note FROM items WHERE id = 4"),
            json::parse(R"([{"name":"fig","note":null,"qty":2}])"));

  // An empty data object inserts one row of defaults.
  Answer defaults = Call("insert", {{"table", "items"}, {"data", json::object()}});
  ASSERT_TRUE(defaults.ok()) << defaults.Raw;
  EXPECT_EQ(defaults.result(), json::parse(R"({"insert_id":5})"));
  EXPECT_EQ(Rows("SELECT name, qty FROM items WHERE id = 5"),
            json::parse(R"([{"name":"unnamed","qty":0}])"));

  // No AUTO_INCREMENT column: 0.
  Answer plain = Call("insert", {{"table", "plain"}, {"data", {{"k", "a"}, {"v", true}}}});
  ASSERT_TRUE(plain.ok()) << plain.Raw;
  EXPECT_EQ(plain.result(), json::parse(R"({"insert_id":0})"));
  // The JSON true sent for v is stored in the INT column as 1.
  EXPECT_EQ(Rows("SELECT v FROM plain"), json::parse(R"([{"v":1}])"));
}

TEST_F(DBWriteTest, UpdateCountsChangedRows) {
  Answer two =
      Call("update", {{"table", "items"}, {"data", {{"qty", 9}}}, {"where", {{"qty", 5}}}});
  ASSERT_TRUE(two.ok()) << two.Raw;
  EXPECT_EQ(two.Raw, R"({"id":"t1","status":"success","result":{"affected_rows":2}})");

  // Setting the value a row already has changes nothing.
  Answer same =
      Call("update", {{"table", "items"}, {"data", {{"qty", 9}}}, {"where", {{"name", "pear"}}}});
  ASSERT_TRUE(same.ok()) << same.Raw;
  // This relies on the update above having set pear to 9: the row matches the condition, but
  // changed rows are counted, not matched ones.
  EXPECT_EQ(same.result(), json::parse(R"({"affected_rows":0})"));

  // Several columns in SET and WHERE: each value lands at its own column.
  Answer multi = Call("update", {{"table", "items"},
                                 {"data", {{"qty", 1}, {"name", "PEAR"}, {"note", "n"}}},
                                 {"where", {{"name", "pear"}, {"qty", 9}}}});
  ASSERT_TRUE(multi.ok()) << multi.Raw;
  EXPECT_EQ(multi.result(), json::parse(R"({"affected_rows":1})"));
  // plum also has qty 9 by now and stays untouched, which shows that the conditions are joined
  // with AND.
  EXPECT_EQ(Rows("SELECT id, name, qty, note FROM items ORDER BY id"),
            json::parse(R"([{"id":1,"name":"apple","note":null,"qty":3},
                            {"id":2,"name":"PEAR","note":"n","qty":1},
                            {"id":3,"name":"plum","note":null,"qty":9}])"));

  // A null in where matches nothing (equality with NULL is never true).
  Answer null =
      Call("update", {{"table", "items"}, {"data", {{"qty", 0}}}, {"where", {{"note", nullptr}}}});
  ASSERT_TRUE(null.ok()) << null.Raw;
  // Rows 1 and 3 do hold a NULL note at this point, so 0 comes from the comparison and not from a
  // lack of such rows.
  EXPECT_EQ(null.result(), json::parse(R"({"affected_rows":0})"));
}

TEST_F(DBWriteTest, Delete) {
  Answer a = Call("delete", {{"table", "items"}, {"where", {{"qty", 5}, {"name", "plum"}}}});
  ASSERT_TRUE(a.ok()) << a.Raw;
  EXPECT_EQ(a.result(), json::parse(R"({"affected_rows":1})"));
  EXPECT_EQ(Rows("SELECT id FROM items ORDER BY id"), json::parse(R"([{"id":1},{"id":2}])"));
}

TEST_F(DBWriteTest, NeverTheWholeTable) {
  // An empty object passes the parameter check, but the statement built from it is incomplete and
  // the database rejects it. That syntax error is what keeps an empty where from touching every
  // row.
  struct Case {
    std::string action;
    json params;
    std::string code;
    std::string report;
  } cases[] = {
      {"delete", {{"table", "items"}, {"where", json::object()}}, "DELETE_ERROR", "delete_failed"},
      {"update",
       {{"table", "items"}, {"data", {{"qty", 0}}}, {"where", json::object()}},
       "UPDATE_ERROR",
       "update_failed"},
      {"update",
       {{"table", "items"}, {"data", json::object()}, {"where", {{"id", 1}}}},
       "UPDATE_ERROR",
       "update_failed"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Answer a = Call(c.action, c.params);
    EXPECT_EQ(a.code(), c.code) << a.Raw;
    EXPECT_NE(a.message().find("SQL syntax"), std::string::npos) << a.message();
    // Reports accumulate over the loop, so case n waits for n of them and looks at the last. The
    // size assertion also keeps back() off an empty list.
    auto got = svc_->logs()->WaitFor("log_error", ++n, 60s);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().Params["message"], c.report);
    EXPECT_EQ(got.back().Params["context"]["table"], "items");
    EXPECT_EQ(got.back().Params["context"]["error"], a.message());
  }
  // 3 + 5 + 5 = 13, as seeded. SUM over an INT column yields a DECIMAL, which arrives as a string,
  // while COUNT arrives as a number.
  EXPECT_EQ(Rows("SELECT SUM(qty) AS s, COUNT(*) AS n FROM items"),
            json::parse(R"([{"n":3,"s":"13"}])"));
}

TEST_F(DBWriteTest, NamesAreAlwaysOneIdentifier) {
  // Backquotes, blanks and keywords are plain names.
  Answer odd = Call("insert",
                    {{"table", "odd`name"}, {"data", {{"order", 1}, {"a b", "x"}, {"we`ird", 2}}}});
  ASSERT_TRUE(odd.ok()) << odd.Raw;
  Answer upd =
      Call("update", {{"table", "odd`name"}, {"data", {{"we`ird", 3}}}, {"where", {{"order", 1}}}});
  ASSERT_TRUE(upd.ok()) << upd.Raw;
  EXPECT_EQ(upd.result(), json::parse(R"({"affected_rows":1})"));
  EXPECT_EQ(Rows("SELECT * FROM `odd``name`"),
            json::parse(R"([{"a b":"x","order":1,"we`ird":3}])"));

  // Each hostile name must come back whole inside the error, which proves it was quoted as a
  // single identifier. The last two cases concern values instead: a list or an object cannot be
  // bound.
  struct Case {
    std::string action;
    json params;
    std::string code;
    std::string message;  // substring of the database's error
  } cases[] = {
      {"insert",
       {{"table", "items"}, {"data", {{"name`, `qty", "x"}}}},
       "INSERT_ERROR",
       "Unknown column 'name`, `qty'"},
      {"insert",
       {{"table", "items` (name) VALUES ('evil'); -- "}, {"data", {{"name", "x"}}}},
       "INSERT_ERROR",
       "Incorrect table name 'items` (name) VALUES"},
      {"update",
       {{"table", "items"}, {"data", {{"qty", 1}}}, {"where", {{"1=1 OR id", 1}}}},
       "UPDATE_ERROR",
       "Unknown column '1=1 OR id'"},
      {"delete",
       {{"table", "items"}, {"where", {{"id` = `id", 1}}}},
       "DELETE_ERROR",
       "Unknown column 'id` = `id'"},
      {"delete",
       {{"table", "items"}, {"where", {{"order", 1}}}},
       "DELETE_ERROR",
       "Unknown column 'order'"},
      // A list as a value is not bindable.
      {"insert",
       {{"table", "items"}, {"data", {{"name", json::array({"a"})}}}},
       "INSERT_ERROR",
       "unsupported type list"},
      {"update",
       {{"table", "items"}, {"data", {{"qty", 1}}}, {"where", {{"id", json{{"k", 1}}}}}},
       "UPDATE_ERROR",
       "unsupported type object"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.action, c.params);
    EXPECT_EQ(a.code(), c.code) << c.params.dump() << " -> " << a.Raw;
    EXPECT_NE(a.message().find(c.message), std::string::npos) << a.message();
  }
  // Had the names been read as SQL, `1=1 OR id` would have set qty to 1 in every row, and
  // comparing id with itself could have deleted rows.
  EXPECT_EQ(Rows("SELECT id, name, qty FROM items ORDER BY id"),
            json::parse(R"([{"id":1,"name":"apple","qty":3},{"id":2,"name":"pear","qty":5},
                            {"id":3,"name":"plum","qty":5}])"));
}

TEST_F(DBWriteTest, DatabaseErrorsAreReportedWithTable) {
  // Id 1 belongs to apple, so the insert breaks the primary key.
  Answer dup = Call("insert", {{"table", "items"}, {"data", {{"id", 1}, {"name", "again"}}}});
  EXPECT_EQ(dup.code(), "INSERT_ERROR");
  EXPECT_EQ(dup.message(), "Duplicate entry '1' for key 'PRIMARY'");
  auto got = svc_->logs()->WaitFor("log_error", 1, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params["app_id"], "app");
  EXPECT_EQ(got[0].Params["level"], "error");
  EXPECT_EQ(got[0].Params["message"], "insert_failed");
  // Comparing the whole context means an extra key would fail too, and the reported error must be
  // the same text the client received.
  EXPECT_EQ(got[0].Params["context"], (json{{"table", "items"}, {"error", dup.message()}}));
}

}  // namespace
}  // namespace trevik::testing
