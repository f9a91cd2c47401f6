// introspect: the base tables of the app's database, read from INFORMATION_SCHEMA, in the
// terms of the app's schema file.
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/synchronization/notification.h"
#include "cmd/trevik/db/handlers.h"
#include "internal/base/status.h"
#include "internal/protocol/codes.h"

namespace trevik::db {

// Looks up the whole lower-cased name, so BIGINT gives "int". A type the table lacks comes back in
// its original spelling rather than as an error: ENUM stays ENUM.
std::string mapMySQLType(const std::string& mysqlType) {
  std::string t = absl::AsciiStrToLower(mysqlType);
  // Allocated once and never freed, so a worker still running while the process exits cannot find
  // it destroyed.
  static const std::map<std::string, std::string>* kTypes = new std::map<std::string, std::string>{
      {"int", "int"},       {"tinyint", "int"},       {"smallint", "int"},
      {"mediumint", "int"}, {"bigint", "int"},        {"tinyint(1)", "bool"},
      {"bool", "bool"},     {"boolean", "bool"},      {"varchar", "string"},
      {"char", "string"},   {"text", "text"},         {"mediumtext", "text"},
      {"longtext", "text"}, {"blob", "blob"},         {"mediumblob", "blob"},
      {"longblob", "blob"}, {"float", "float"},       {"double", "float"},
      {"decimal", "float"}, {"datetime", "datetime"}, {"timestamp", "datetime"},
      {"date", "date"},     {"time", "time"},         {"json", "json"},
  };
  auto it = kTypes->find(t);
  return it == kTypes->end() ? mysqlType : it->second;
}

namespace {

constexpr const char* kTablesSQL =
    "SELECT TABLE_NAME AS name FROM INFORMATION_SCHEMA.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME";
// The aliases are the keys columnObject reads, so both must change together. The order by position
// is also the order in which handleIntrospect gathers the primary key's columns.
constexpr const char* kColumnsSQL =
    "SELECT COLUMN_NAME AS name, DATA_TYPE AS data_type, CHARACTER_MAXIMUM_LENGTH AS max_length, "
    "IS_NULLABLE AS nullable, COLUMN_DEFAULT AS def, EXTRA AS extra, COLUMN_KEY AS col_key "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
    "ORDER BY ORDINAL_POSITION";
// KEY_COLUMN_USAGE lists primary and unique keys too, but those reference no table; the NOT NULL
// test leaves only foreign keys.
constexpr const char* kForeignSQL =
    "SELECT COLUMN_NAME AS name, REFERENCED_TABLE_NAME AS ref_table, "
    "REFERENCED_COLUMN_NAME AS ref_column FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT NULL "
    "ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION";
// KEY_COLUMN_USAGE does not tell the kind of a constraint, hence the join. It matches on the table
// as well, because two tables of one schema may use the same constraint name.
constexpr const char* kUniqueSQL =
    "SELECT k.COLUMN_NAME AS name FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE k "
    "JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS c ON c.TABLE_SCHEMA = k.TABLE_SCHEMA "
    "AND c.TABLE_NAME = k.TABLE_NAME AND c.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
    "WHERE k.TABLE_SCHEMA = ? AND k.TABLE_NAME = ? AND c.CONSTRAINT_TYPE = 'UNIQUE'";

// The text of a row field, or nullopt when it is absent, NULL or not text.
std::optional<std::string> text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Flags are written only when they hold, so a missing key means no. A row with bigint, nullable
// NO, extra auto_increment and col_key PRI gives type "int" with required, auto and primary true;
// its max_length is NULL, so it has no length.
Json columnObject(const Json& row) {
  Json col = Json::object();
  col["type"] = mapMySQLType(text(row, "data_type").value_or(""));
  if (auto it = row.find("max_length");
      it != row.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
    col["length"] = *it;
  }
  // An absent or NULL field is nullopt, which equals no string, so the key is left out.
  if (text(row, "nullable") == "NO") col["required"] = true;
  // Kept as the text that was read, not converted to the column's type: a default of 0 stays the
  // string "0".
  if (auto d = text(row, "def")) col["default"] = *d;
  if (absl::StrContains(text(row, "extra").value_or(""), "auto_increment")) col["auto"] = true;
  if (text(row, "col_key") == "PRI") col["primary"] = true;
  return col;
}

// One statement through the app's pool, started on `loop` (where the pool's work lives) and
// waited for here. Bounded by the request's deadline like every statement of the pool.
class Runner {
 public:
  Runner(DBHandle& db, protocol::EventLoop& loop, absl::Time deadline)
      : db_(db), loop_(loop), deadline_(deadline) {}
  // Must not be called on the thread of `loop_`: the wait would block the very thread that has to
  // run the posted statement. The wait has no limit of its own, so it ends only when the handle
  // calls back.
  absl::StatusOr<QueryResult> Exec(std::string sql, std::vector<Json> args = {}) {
    // Shared with the callback, which may still be returning from Notify when this goes on.
    struct Outcome {
      absl::Notification done;
      absl::StatusOr<QueryResult> result;
    };
    auto outcome = std::make_shared<Outcome>();
    loop_.Post([this, outcome, sql = std::move(sql), args = std::move(args)]() mutable {
      // Rows come as objects because the fields are read by name, and without a size limit because
      // they are digested here, not sent as an answer.
      db_.Exec(std::move(sql), std::move(args), RowForm::kObjects, DBHandle::kNoLimit, deadline_,
               [outcome](absl::StatusOr<QueryResult> r) {
                 // Stored before Notify, which hands the result to the waiting thread. Nothing
                 // here touches it afterwards, so Exec can move it out.
                 outcome->result = std::move(r);
                 outcome->done.Notify();
               });
    });
    outcome->done.WaitForNotification();
    return std::move(outcome->result);
  }

 private:
  DBHandle& db_;
  protocol::EventLoop& loop_;
  const absl::Time deadline_;
};

}  // namespace

// Runs its statements one after another under a single deadline: two to begin with, then up to
// three per table, so 10 tables take up to 32. Without the database name or the table list the
// request fails; a later failure costs only a table or some of its details.
protocol::Response handleIntrospect(const base::Context& ctx, const protocol::Request& req,
                                    DBHandle& handle, protocol::EventLoop& loop,
                                    const std::string& app, const ErrorReporter& reporter) {
  Runner db(handle, loop, ctx.deadline());
  auto name = db.Exec("SELECT DATABASE() AS name");
  if (!name.ok()) {
    return protocol::Failure(req.ID, protocol::codes::kDBError,
                             "cannot get database name: " + base::Message(name.status()));
  }
  // DATABASE() is NULL when the connection has no default database; text() turns that into
  // nullopt, so it ends like an empty result.
  std::optional<std::string> database;
  if (!name->Rows.empty()) database = text(name->Rows[0], "name");
  if (!database) {
    return protocol::Failure(req.ID, protocol::codes::kDBError,
                             "cannot get database name: no database selected");
  }

  auto tables = db.Exec(kTablesSQL, {Json(*database)});
  if (!tables.ok())
    return StatementFailure(req.ID, tables.status(), protocol::codes::kQueryError,
                            protocol::codes::kScanError);

  Json result = Json::object();
  for (const Json& t : tables->Rows) {
    std::optional<std::string> table = text(t, "name");
    if (!table) continue;
    // In the order of the two placeholders, schema then table. Three statements use these values,
    // so they are copied into each call and not moved.
    std::vector<Json> keys = {Json(*database), Json(*table)};

    auto cols = db.Exec(kColumnsSQL, keys);
    // A scan failure goes on with an empty column list; after any other failure the table is
    // reported and left out.
    if (!cols.ok() && !IsScanFailure(cols.status())) {
      reporter.logError(app, "introspect_columns_failed",
                        Json{{"table", *table}, {"error", base::Message(cols.status())}});
      continue;
    }
    // Rows that could not be read end the table's columns; the table itself stays.
    Json columns = Json::object();
    Json primary = Json::array();
    for (const Json& row : cols.ok() ? cols->Rows : Json::array()) {
      std::optional<std::string> col = text(row, "name");
      if (!col) break;  // an unreadable row ends this table's columns
      Json obj = columnObject(row);
      // Must come before `obj` is moved into `columns`.
      if (obj.contains("primary")) primary.push_back(*col);
      columns[*col] = std::move(obj);
    }

    // Foreign keys and unique constraints are extras: when they cannot be read they are absent.
    if (auto fks = db.Exec(kForeignSQL, keys); fks.ok()) {
      for (const Json& row : fks->Rows) {
        auto col = text(row, "name");
        auto refTable = text(row, "ref_table");
        auto refCol = text(row, "ref_column");
        // The contains test matters: operator[] would otherwise add an empty entry for a column
        // that was not read.
        if (!col || !refTable || !refCol || !columns.contains(*col)) continue;
        Json& c = columns[*col];
        // Has the form table.column, such as "users.id". A column in several foreign keys keeps
        // the last one by constraint name.
        c["foreign"] = *refTable + "." + *refCol;
        if (*col == "user_id" && *refTable == "users") c["filter"] = "owner";
      }
    }
    if (auto uniq = db.Exec(kUniqueSQL, keys); uniq.ok()) {
      for (const Json& row : uniq->Rows) {
        auto col = text(row, "name");
        if (col && columns.contains(*col)) columns[*col]["unique"] = true;
      }
    }

    Json obj = Json::object();
    obj["columns"] = std::move(columns);
    // Only a key of two or more columns is listed on the table; a single one is told by its
    // column's own flag.
    if (primary.size() > 1) obj["primary"] = std::move(primary);
    obj["crud"] = Json::array({"list", "show", "create", "update", "delete"});
    result[*table] = std::move(obj);
  }
  return protocol::Success(
      req.ID, Json{{"app", app}, {"database", *database}, {"tables", std::move(result)}});
}

}  // namespace trevik::db
