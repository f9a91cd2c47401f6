// query and query_one through the real trevik-db against the harness MariaDB: every column
// type converted the same way whether the statement is sent as text or prepared, argument
// binding, the failure codes with their logs reports, and results at the frame limit.
#include <gtest/gtest.h>

#include "internal/protocol/message.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// One database serves the whole suite while every test gets a service process of its own, so a
// test can count log reports from zero. Rows 1 to 3 of every_type are shared: a test that changed
// them would break the ones after it, whatever order they run in.
class DBQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new AppDatabase("query");
    // Row 1 holds a value for every column but c_null, many at the end of their range. Row 2 has
    // the zero dates, row 3 the extreme floats. Rows 2 and 3 both carry c_int 7, which the binding
    // test relies on to match two rows, and the three ids are what makes the subquery in the scan
    // test return too many rows.
    db_->Exec(R"sql(
CREATE TABLE every_type (
  id INT AUTO_INCREMENT PRIMARY KEY,
  c_tinyint TINYINT, c_bool TINYINT(1), c_smallint SMALLINT, c_mediumint MEDIUMINT,
  c_int INT, c_int_u INT UNSIGNED, c_bigint BIGINT, c_bigint_u BIGINT UNSIGNED, c_year YEAR,
  c_float FLOAT, c_double DOUBLE, c_decimal DECIMAL(10,2),
  c_date DATE, c_datetime DATETIME, c_datetime6 DATETIME(6), c_timestamp TIMESTAMP NULL,
  c_time TIME, c_time3 TIME(3),
  c_char CHAR(5), c_varchar VARCHAR(50), c_tinytext TINYTEXT, c_text TEXT,
  c_mediumtext MEDIUMTEXT, c_longtext LONGTEXT,
  c_tinyblob TINYBLOB, c_blob BLOB, c_mediumblob MEDIUMBLOB, c_longblob LONGBLOB,
  c_binary BINARY(3), c_varbinary VARBINARY(10),
  c_enum ENUM('a','b'), c_set SET('x','y'), c_bit BIT(8), c_bit1 BIT(1), c_json JSON,
  c_null INT
);
INSERT INTO every_type VALUES (1,
  -128, 1, -32768, 8388607,
  -2147483648, 4294967295, -9223372036854775808, 18446744073709551615, 2024,
  1.1, 0.30000000000000004, 12.50,
  '2024-05-01', '2024-05-01 10:00:00', '2024-05-01 10:00:00.250000', '2024-05-01 10:00:00',
  '-838:59:59', '12:34:56.789',
  'ab', 'héllo ✓', 'tiny', 'text', 'medium', 'long',
  X'00ff', X'ff41', 'mb', 'lb',
  'ab', X'c328',
  'b', 'x,y', b'11111111', b'1', '{"k": [1, 2]}',
  NULL);
INSERT INTO every_type (id, c_date, c_datetime, c_int) VALUES (2, '0000-00-00', '0000-00-00 00:00:00', 7);
INSERT INTO every_type (id, c_int, c_float, c_double) VALUES (3, 7, 3.40282e38, -1.5e300);
CREATE TABLE big (id INT PRIMARY KEY, v LONGTEXT);
)sql");
  }
  // Runs after the last test's service is gone, so no service outlives its database. Clearing the
  // pointer leaves a clean state if the suite is set up again, as with --gtest_repeat.
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    svc_ = std::make_unique<DBService>(std::vector<AppEntry>{EntryFor("app", *db_)});
  }

  // Static because gtest builds a new fixture object for each test, and a plain member would not
  // survive from one to the next.
  static AppDatabase* db_;
  std::unique_ptr<DBService> svc_;
};
AppDatabase* DBQueryTest::db_ = nullptr;

// The first row, in its wire form, as text (raw) so integers and floats are seen as written.
std::string RowText(const Answer& a) {
  // Needs "result" to be the last member of the answer. The marker is 10 characters long and the
  // closing "]}" takes 2, so an answer ending in "result":[{"n":1}]} gives {"n":1}. An empty list
  // gives an empty string; an error answer has no such marker and comes back whole, so the failed
  // comparison shows it. Several rows would come back joined by commas.
  size_t start = a.Raw.find("\"result\":[");
  if (start == std::string::npos) return a.Raw;
  return a.Raw.substr(start + 10, a.Raw.size() - start - 10 - 2);
}

TEST_F(DBQueryTest, EveryColumnTypeAsTextAndPrepared) {
  const std::string want =
      R"({"c_bigint":-9223372036854775808,"c_bigint_u":18446744073709551615,"c_binary":"ab\u0000",)"
      R"("c_bit":"�","c_bit1":"\u0001","c_blob":"�A","c_bool":1,"c_char":"ab",)"
      R"("c_date":"2024-05-01T00:00:00Z","c_datetime":"2024-05-01T10:00:00Z",)"
      R"("c_datetime6":"2024-05-01T10:00:00.25Z","c_decimal":"12.50","c_double":0.30000000000000004,)"
      R"("c_enum":"b","c_float":1.1,"c_int":-2147483648,"c_int_u":4294967295,)"
      R"("c_json":"{\"k\": [1, 2]}","c_longblob":"lb","c_longtext":"long","c_mediumblob":"mb",)"
      R"("c_mediumint":8388607,"c_mediumtext":"medium","c_null":null,"c_set":"x,y",)"
      R"("c_smallint":-32768,"c_text":"text","c_time":"-838:59:59","c_time3":"12:34:56.789",)"
      R"("c_timestamp":"2024-05-01T10:00:00Z","c_tinyblob":"\u0000�","c_tinyint":-128,)"
      R"("c_tinytext":"tiny","c_varbinary":"�(","c_varchar":"héllo ✓","c_year":2024,"id":1})";
  Answer text = svc_->Query("app", "SELECT * FROM every_type WHERE id = 1");
  ASSERT_TRUE(text.ok()) << text.Raw;
  EXPECT_EQ(RowText(text), want);

  // A non-empty args list is what selects the prepared path; the same expected text is used for
  // both, so any difference between the two conversions fails here.
  Answer prepared = svc_->Query("app", "SELECT * FROM every_type WHERE id = ?", json::array({1}));
  ASSERT_TRUE(prepared.ok()) << prepared.Raw;
  EXPECT_EQ(RowText(prepared), want);

  // query_one writes the same row the same way.
  for (json args : {json(nullptr), json::array({1})}) {
    json params = {{"app_id", "app"},
                   {"query", args.is_null() ? "SELECT * FROM every_type WHERE id = 1"
                                            : "SELECT * FROM every_type WHERE id = ?"}};
    // Without arguments the key is left out altogether, not sent as null.
    if (!args.is_null()) params["args"] = args;
    Answer one = svc_->Call("query_one", params);
    ASSERT_TRUE(one.ok()) << one.Raw;
    // The row stands directly under "result" with no list around it, so the whole answer can be
    // compared instead of a cut-out piece.
    EXPECT_EQ(one.Raw, R"({"id":"t1","status":"success","result":)" + want + "}");
  }
}

TEST_F(DBQueryTest, ZeroDatesAndExtremeFloats) {
  // Null args put the id into the statement as a literal, which goes out as plain text; a list
  // puts a "?" there and has it bound. The loops over args in the later tests switch paths the
  // same way.
  for (json args : {json(nullptr), json::array({2})}) {
    std::string where = args.is_null() ? "2" : "?";
    Answer a =
        svc_->Query("app", "SELECT c_date, c_datetime FROM every_type WHERE id = " + where, args);
    ASSERT_TRUE(a.ok()) << a.Raw;
    // A zero date has no valid month or day, so it is answered as the first day of year 1 in both
    // the DATE and the DATETIME column.
    EXPECT_EQ(RowText(a),
              R"({"c_date":"0001-01-01T00:00:00Z","c_datetime":"0001-01-01T00:00:00Z"})");
  }
  Answer prepared =
      svc_->Query("app", "SELECT c_float, c_double FROM every_type WHERE id = ?", json::array({3}));
  ASSERT_TRUE(prepared.ok()) << prepared.Raw;
  // The FLOAT must come back with the digits it was stored with, 3.40282e+38, without the extra
  // ones of its double value.
  EXPECT_EQ(RowText(prepared), R"({"c_double":-1.5e+300,"c_float":3.40282e+38})");
}

TEST_F(DBQueryTest, LabelsAliasesAndRepeatedLabels) {
  for (json args : {json(nullptr), json::array({1})}) {
    std::string where = args.is_null() ? "1" : "?";
    // c_int is -2147483648 and c_tinyint -128 in row 1, so the value under "n" tells which of the
    // two columns was kept. The unnamed expression is labelled with its own text, "1 + 1".
    Answer a = svc_->Query("app",
                           "SELECT c_int AS n, c_tinyint AS n, c_varchar AS `weird label`, "
                           "1 + 1 FROM every_type WHERE id = " +
                               where,
                           args);
    ASSERT_TRUE(a.ok()) << a.Raw;
    // The later column of a repeated label wins.
    EXPECT_EQ(RowText(a), R"({"1 + 1":2,"n":-128,"weird label":"héllo ✓"})");
  }
}

TEST_F(DBQueryTest, ArgumentBinding) {
  // Each case must succeed and is compared on its whole result list, so that an empty list can be
  // told from a missing one. The UPDATE sets a column that is NULL already, which leaves the
  // shared row as it was.
  struct Case {
    const char* name;
    std::string sql;
    json args;
    std::string want;  // the result in wire form
  } cases[] = {
      // 7 arrives as the double 7.0 and still matches the integer column.
      {"number", "SELECT id FROM every_type WHERE c_int = ? ORDER BY id", json::array({7}),
       R"([{"id":2},{"id":3}])"},
      {"text", "SELECT ? AS v", json::array({"it's \"quoted\" ; DROP TABLE x"}),
       R"([{"v":"it's \"quoted\" ; DROP TABLE x"}])"},
      {"true and false", "SELECT ? AS t, ? AS f", json::array({true, false}), R"([{"f":0,"t":1}])"},
      {"null", "SELECT ? IS NULL AS n", json::array({nullptr}), R"([{"n":1}])"},
      {"double", "SELECT ? * 2 AS v", json::array({1.25}), R"([{"v":2.5}])"},
      {"no rows", "SELECT id FROM every_type WHERE id = ?", json::array({99}), "[]"},
      {"empty args list is plain text", "SELECT 5 AS v", json::array(), R"([{"v":5}])"},
      {"args not a list means none", "SELECT 5 AS v", json("x"), R"([{"v":5}])"},
      {"an UPDATE through query", "UPDATE every_type SET c_null = NULL WHERE id = ?",
       json::array({1}), "[]"},
      {"args an object means none", "SELECT 1 AS one", json::object(), R"([{"one":1}])"},
  };
  for (const auto& c : cases) {
    Answer a = svc_->Query("app", c.sql, c.args);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.Raw;
    // Skips the 9 characters of "result": and drops the final brace, 10 in all, but keeps the
    // list's brackets: for an answer ending in "result":[]} this leaves "[]".
    EXPECT_EQ(
        a.Raw.substr(a.Raw.find("\"result\":") + 9, a.Raw.size() - a.Raw.find("\"result\":") - 10),
        c.want)
        << c.name;
  }
}

TEST_F(DBQueryTest, FailuresAnswerTheirCodesAndAreReported) {
  struct Case {
    const char* name;
    // Sent unchanged as the request's params, so a case can leave out the query or give it a wrong
    // type.
    json params;
    std::string code;
    std::string message;  // prefix
    // Whether the failure must reach the logs service. Requests turned down for their params never
    // got to the database and are not reported.
    bool reported;
  } cases[] = {
      {"no query", {{"app_id", "app"}}, "INVALID_PARAMS", "query is required", false},
      {"query a number",
       {{"app_id", "app"}, {"query", 5}},
       "INVALID_PARAMS",
       "query is required",
       false},
      {"syntax error",
       {{"app_id", "app"}, {"query", "SELEC 1"}},
       "QUERY_ERROR",
       "You have an error in your SQL syntax",
       true},
      {"missing table",
       {{"app_id", "app"}, {"query", "SELECT * FROM nope"}},
       "QUERY_ERROR",
       "Table '",
       true},
      {"empty statement",
       {{"app_id", "app"}, {"query", ""}},
       "QUERY_ERROR",
       "Query was empty",
       true},
      // args given as text: the placeholder goes to the server unbound.
      {"placeholder without args",
       {{"app_id", "app"}, {"query", "SELECT ?"}, {"args", "x"}},
       "QUERY_ERROR",
       "You have an error in your SQL syntax",
       true},
      {"too many args",
       {{"app_id", "app"}, {"query", "SELECT ? AS a"}, {"args", json::array({1, 2})}},
       "QUERY_ERROR",
       "expected 1 arguments, got 2",
       true},
      {"list inside args",
       {{"app_id", "app"}, {"query", "SELECT ? AS a"}, {"args", json::array({json::array({1})})}},
       "QUERY_ERROR",
       "converting argument $1 type: unsupported type list",
       true},
      {"object inside args",
       {{"app_id", "app"}, {"query", "SELECT ? AS a"}, {"args", json::array({json{{"k", 1}}})}},
       "QUERY_ERROR",
       "converting argument $1 type: unsupported type object",
       true},
  };
  // Running total over the cases, because the received reports accumulate for the life of the
  // service.
  size_t reports = 0;
  for (const auto& c : cases) {
    Answer a = svc_->Call("query", c.params);
    EXPECT_EQ(a.code(), c.code) << c.name << ": " << a.Raw;
    // A search allowed to match only at position 0, which makes it a prefix test; the server's own
    // messages go on with details that vary.
    EXPECT_EQ(a.message().rfind(c.message, 0), 0u) << c.name << ": " << a.message();
    if (!c.reported) continue;
    ++reports;
    // Waiting for this case's report before the next request keeps them in order, so the last one
    // received belongs to this case. The exact size check also catches a report sent for a case
    // that should have none.
    auto got = svc_->logs()->WaitFor("log_error", reports, 60s);
    ASSERT_EQ(got.size(), reports) << c.name;
    const protocol::Request& r = got.back();
    EXPECT_EQ(r.Params["app_id"], "app");
    EXPECT_EQ(r.Params["level"], "error");
    EXPECT_EQ(r.Params["message"], "query_failed");
    EXPECT_EQ(r.Params["context"]["query"], c.params["query"]);
    // The report carries the same error text that the caller was given.
    EXPECT_EQ(r.Params["context"]["error"], a.message());
  }
  // A statement can still run after all of these.
  EXPECT_TRUE(svc_->Query("app", "SELECT 1 AS x").ok());
}

TEST_F(DBQueryTest, ErrorWhileReadingRowsIsAScanError) {
  // The correlated subquery fails on the first row, after the result's columns went out.
  const std::string sql =
      "SELECT e1.id, (SELECT e2.id FROM every_type e2 WHERE e2.id >= e1.id) AS x "
      "FROM every_type e1 WHERE e1.id >= ? ORDER BY e1.id";
  // For id 1 the subquery finds ids 1, 2 and 3, hence more than one row. The statement itself was
  // accepted, which is why the code is SCAN_ERROR and not QUERY_ERROR.
  size_t n = 0;
  for (json args : {json::array({1}), json(nullptr)}) {
    std::string text = sql;
    // The text form has no argument to bind, so the placeholder is replaced by the same value, 1.
    if (args.is_null()) text.replace(text.find('?'), 1, "1");
    Answer a = svc_->Query("app", text, args);
    EXPECT_EQ(a.code(), "SCAN_ERROR") << a.Raw;
    EXPECT_EQ(a.message(), "Subquery returns more than 1 row");
    auto got = svc_->logs()->WaitFor("log_error", ++n, 60s);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().Params["message"], "scan_failed");
    EXPECT_EQ(got.back().Params["context"]["query"], text);
  }
  // A result broken off halfway must not leave the app unable to run its next statement.
  EXPECT_TRUE(svc_->Query("app", "SELECT 1 AS x").ok());
}

TEST_F(DBQueryTest, ReportsNeverCarryArguments) {
  const std::string secret = "s3cret-argument-value";
  Answer a = svc_->Query("app", "SELECT * FROM no_such_table WHERE x = ?", json::array({secret}));
  EXPECT_EQ(a.code(), "QUERY_ERROR");
  auto got = svc_->logs()->WaitFor("log_error", 1, 60s);
  ASSERT_EQ(got.size(), 1u);
  std::string params;
  // The complete params are written out as text and searched, so the value would be found in
  // whichever field it turned up.
  protocol::AppendJson(params, got[0].Params);
  EXPECT_EQ(params.find(secret), std::string::npos) << params;
  EXPECT_EQ(got[0].Params["context"]["query"], "SELECT * FROM no_such_table WHERE x = ?");
}

TEST_F(DBQueryTest, QueryOne) {
  Answer first = svc_->Call(
      "query_one", {{"app_id", "app"}, {"query", "SELECT id FROM every_type ORDER BY id"}});
  ASSERT_TRUE(first.ok()) << first.Raw;
  EXPECT_EQ(first.result(), json::parse(R"({"id":1})"));

  // No row has id 42: the statement succeeds and finds nothing, which query_one answers as an
  // error while query gives an empty list.
  Answer none = svc_->Call("query_one", {{"app_id", "app"},
                                         {"query", "SELECT id FROM every_type WHERE id = ?"},
                                         {"args", json::array({42})}});
  EXPECT_EQ(none.code(), "NOT_FOUND");
  EXPECT_EQ(none.message(), "no rows found");

  Answer bad =
      svc_->Call("query_one", {{"app_id", "app"}, {"query", "SELECT nope FROM every_type"}});
  EXPECT_EQ(bad.code(), "QUERY_ERROR");
  EXPECT_EQ(svc_->Call("query_one", {{"app_id", "app"}}).code(), "INVALID_PARAMS");

  // Only the failing statement was reported: NOT_FOUND and INVALID_PARAMS are not.
  auto got = svc_->logs()->WaitFor("log_error", 1, 60s);
  // WaitFor can return as soon as the first report is in. The pause gives an unwanted second one
  // time to arrive before the list is read again.
  std::this_thread::sleep_for(200ms);
  got = svc_->logs()->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params["context"]["query"], "SELECT nope FROM every_type");
}

TEST_F(DBQueryTest, ResultsAtTheFrameLimit) {
  // The answer to this request is overhead + n bytes for a value of n characters.
  auto request = [](size_t n) {
    return json{
        {"id", "big"},
        {"action", "query"},
        {"params",
         {{"app_id", "app"}, {"query", "SELECT REPEAT('a', ?) AS v"}, {"args", json::array({n})}}}}
        .dump();
  };
  // 51 bytes, counted with the same id "big" that the request uses; another id would shift the
  // limit. The value consists of 'a', which JSON does not escape, so n characters add exactly n
  // bytes.
  const size_t overhead =
      std::string(R"({"id":"big","status":"success","result":[{"v":""}]})").size();
  const size_t limit = protocol::kMaxMessageSize;

  RawConn conn(svc_->socket());
  auto fits = Exchange(conn, request(limit - overhead));
  ASSERT_TRUE(fits.ok()) << fits.status();
  EXPECT_EQ(fits->Raw.size(), limit);
  EXPECT_TRUE(fits->ok());

  // One byte more would not fit a frame: the caller gets an answer it can read instead, on
  // the same connection.
  auto tooBig = Exchange(conn, request(limit - overhead + 1));
  ASSERT_TRUE(tooBig.ok()) << tooBig.status();
  EXPECT_EQ(tooBig->code(), "RESPONSE_TOO_LARGE") << tooBig->Raw.substr(0, 200);
  EXPECT_NE(tooBig->message().find("exceeds the 10 MiB frame limit"), std::string::npos)
      << tooBig->message();
  EXPECT_EQ(tooBig->Body["id"], "big");

  // Many rows near the limit are read back whole; twice as many are refused, as plain text and
  // as a prepared statement, and the app's connections serve on.
  svc_->Query("app", "DELETE FROM big");
  // Fills ids from `from` up to but not including `to`. The server builds the million characters
  // itself, which keeps the requests small. A failed assertion leaves the lambda only, not the
  // test.
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(
          svc_->Query("app", "INSERT INTO big VALUES (?, REPEAT('x', 1000000))", json::array({i}))
              .ok());
    }
  };
  // Ten rows come to a little over 10,000,000 bytes, still under the limit of 10,485,760; an
  // eleventh would exceed it.
  fill(0, 10);
  Answer rows = svc_->Query("app", "SELECT id, v FROM big ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.Raw.substr(0, 200);
  EXPECT_EQ(rows.result().size(), 10u);
  Answer prepared =
      svc_->Query("app", "SELECT id, v FROM big WHERE id >= ? ORDER BY id", json::array({0}));
  ASSERT_TRUE(prepared.ok()) << prepared.Raw.substr(0, 200);
  EXPECT_EQ(prepared.Raw, rows.Raw);

  // Adds ids 10 to 24, making 25 rows and some 25 MB.
  fill(10, 25);
  for (json args : {json(nullptr), json::array({0})}) {
    std::string sql = args.is_null() ? "SELECT id, v FROM big ORDER BY id"
                                     : "SELECT id, v FROM big WHERE id >= ? ORDER BY id";
    Answer a = svc_->Query("app", sql, args);
    EXPECT_EQ(a.code(), "RESPONSE_TOO_LARGE") << a.Raw.substr(0, 200);
    EXPECT_LT(a.Raw.size(), 1000u);
    // query_one reads every row but keeps only the first.
    Answer one = svc_->Call("query_one", {{"app_id", "app"}, {"query", sql}, {"args", args}});
    // Its answer holds one row of about 1 MB, so it fits although the full result does not.
    ASSERT_TRUE(one.ok()) << one.Raw.substr(0, 200);
    EXPECT_EQ(one.result()["id"], 0);
  }
  // The refusals are the caller's, not the database's: nothing was reported.
  EXPECT_TRUE(svc_->logs()->Received().empty());
  EXPECT_TRUE(svc_->Query("app", "SELECT COUNT(*) AS n FROM big").ok());
  EXPECT_TRUE(svc_->Call("health", nullptr).ok());
}

TEST(DBQueryNoLogs, FailuresStillAnswerWithoutTheLogsService) {
  AppDatabase db("nologs");
  DBService svc({EntryFor("app", db)}, /*withLogs=*/false);
  // Many failures in a row, so that reports nobody receives pile up: neither the answers, nor a
  // later statement, nor the exit below may suffer from them.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(svc.Query("app", "SELECT * FROM missing").code(), "QUERY_ERROR");
  EXPECT_TRUE(svc.Query("app", "SELECT 1 AS x").ok());
  EXPECT_EQ(svc.process().Stop(SIGTERM), 0);
}

TEST(DBQueryStuckLogs, AnswersDoNotWaitForReports) {
  AppDatabase db("stucklogs");
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  // A logs service that takes every report and answers none until released.
  auto logs = std::make_unique<StandIn>(dir / "logs.sock", [&](const protocol::Request& r) {
    // Counted before blocking, so the test can see that a report has arrived while it is still
    // unanswered.
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return protocol::Success(r.ID, json::object());
  });
  std::string sock = dir / "db.sock";
  WriteConfig(dir / "config", {EntryFor("app", db)});
  Process proc(TREVIK_DB_BIN,
               {"-socket", sock, "-config", dir / "config", "-logs-socket", dir / "logs.sock"});
  ASSERT_TRUE(WaitForSocket(sock, 20s)) << proc.Output();
  RawConn conn(sock);
  // Each exchange must finish while the reports of the earlier ones are still held; a service that
  // waited for the logs answer would get stuck here.
  for (int i = 0; i < 3; ++i) {
    auto a = Exchange(
        conn,
        json{{"id", "x"}, {"action", "query"}, {"params", {{"app_id", "app"}, {"query", "SELEC"}}}}
            .dump());
    ASSERT_TRUE(a.ok()) << a.status();
    EXPECT_EQ(a->code(), "QUERY_ERROR");
  }
  // The reports reached the logs service, which still holds them unanswered.
  for (int i = 0; i < 500 && entered < 3; ++i) std::this_thread::sleep_for(10ms);
  // All three handlers are inside at once, so a report without an answer does not hold back the
  // next one. The loop above gives them up to 5 s, 500 waits of 10 ms.
  EXPECT_EQ(entered, 3);
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(proc.Stop(SIGTERM), 0);
  logs.reset();
}

}  // namespace
}  // namespace trevik::testing
