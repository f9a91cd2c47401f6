// insert, update and delete: one table, names quoted as identifiers, every value bound.
#include "absl/strings/str_cat.h"
#include "cmd/trevik/db/handlers.h"
#include "internal/base/status.h"
#include "internal/config/sql_names.h"
#include "internal/protocol/codes.h"

namespace trevik::db {

namespace {

using config::QuoteIdentifier;

// The two pointers refer into the request's parameters, which must outlive this struct; they stay
// null when the operation does not ask for them.
struct Names {
  std::string table;
  const Json* data = nullptr;
  const Json* where = nullptr;
};

// The parameter checks, in their order; the first failing one is the answer.
absl::StatusOr<Names> checkParams(const Json& params, bool needData, bool needWhere) {
  Names n;
  // Gives nullptr both for a missing key and for parameters that are no object, so each check
  // below needs a single test for absence.
  auto get = [&](const char* key) -> const Json* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  const Json* table = get("table");
  if (table == nullptr || !table->is_string()) {
    return absl::InvalidArgumentError("table is required");
  }
  n.table = table->get<std::string>();
  if (needData) {
    n.data = get("data");
    // A list or a string is refused like a missing value, since the builders below need column
    // names as keys.
    if (n.data == nullptr || !n.data->is_object()) {
      return absl::InvalidArgumentError("data is required");
    }
  }
  if (needWhere) {
    n.where = get("where");
    if (n.where == nullptr || !n.where->is_object()) {
      return absl::InvalidArgumentError("where is required");
    }
  }
  return n;
}

// "`a` = ?<sep>`b` = ?", appending the values to args in the same order. An empty object gives
// an empty text, which leaves the statement incomplete: the database rejects it, so an empty
// `where` can never reach every row.
std::string assignments(const Json& obj, const char* sep, std::vector<Json>& args) {
  std::string out;
  // Column names go into the text, values only into args. A null value is bound like any other,
  // and in a WHERE clause `a` = NULL is never true, so it matches no row.
  for (const auto& [col, value] : obj.items()) {
    if (!out.empty()) out += sep;
    out += QuoteIdentifier(col);
    out += " = ?";
    args.push_back(value);
  }
  return out;
}

// Shared end of the three handlers: runs the statement and turns its result into the response.
// `code` and `report` are kept as bare pointers until the callback runs, so they must point at
// text that lives that long, such as literals. The id, the app and the table name are copied into
// the callback, which therefore does not depend on the caller's variables.
void run(const base::Context& ctx, const protocol::Request& req, DBHandle& db,
         const std::string& app, const ErrorReporter& reporter, const std::string& table,
         std::string sql, std::vector<Json> args, const char* code, const char* report,
         bool wantInsertID, Respond respond) {
  db.Exec(std::move(sql), std::move(args), RowForm::kObjects, DBHandle::kNoLimit, ctx.deadline(),
          [id = req.ID, app, reporter, table, code, report, wantInsertID,
           respond = std::move(respond)](absl::StatusOr<QueryResult> res) {
            // The failure is logged with the table name, then answered with the operation's own
            // error code; the return keeps a second response from following.
            if (!res.ok()) {
              reporter.logError(app, report,
                                Json{{"table", table}, {"error", base::Message(res.status())}});
              return respond(StatementFailure(id, res.status(), code));
            }
            if (wantInsertID)
              return respond(protocol::Success(id, Json{{"insert_id", res->InsertID}}));
            respond(protocol::Success(id, Json{{"affected_rows", res->AffectedRows}}));
          });
}

}  // namespace

void handleInsert(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond) {
  // Bad parameters are answered here, before the database handle is used.
  auto n = checkParams(req.Params, true, false);
  if (!n.ok()) {
    return respond(
        protocol::Failure(req.ID, protocol::codes::kInvalidParams, base::Message(n.status())));
  }
  std::vector<Json> args;
  std::string cols, marks;
  // One pass builds all three, so that the n-th column, mark and argument belong together: {"a":
  // 1, "b": 2} gives "`a`, `b`", "?, ?" and [1, 2]. An empty object gives "() VALUES ()", which
  // MariaDB takes as a row of default values.
  for (const auto& [col, value] : n->data->items()) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += QuoteIdentifier(col);
    marks += "?";
    args.push_back(value);
  }
  std::string sql =
      absl::StrCat("INSERT INTO ", QuoteIdentifier(n->table), " (", cols, ") VALUES (", marks, ")");
  run(ctx, req, *db, app, reporter, n->table, std::move(sql), std::move(args),
      protocol::codes::kInsertError, "insert_failed", true, std::move(respond));
}

void handleUpdate(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond) {
  auto n = checkParams(req.Params, true, true);
  if (!n.ok()) {
    return respond(
        protocol::Failure(req.ID, protocol::codes::kInvalidParams, base::Message(n.status())));
  }
  std::vector<Json> args;
  // The marks are matched by position, so the SET values must enter args before the WHERE values.
  // Data {"a": 1} with where {"id": 7} gives "SET `a` = ? WHERE `id` = ?" and [1, 7]; swapping
  // these two calls would bind 7 to `a`.
  std::string set = assignments(*n->data, ", ", args);
  std::string where = assignments(*n->where, " AND ", args);
  std::string sql =
      absl::StrCat("UPDATE ", QuoteIdentifier(n->table), " SET ", set, " WHERE ", where);
  run(ctx, req, *db, app, reporter, n->table, std::move(sql), std::move(args),
      protocol::codes::kUpdateError, "update_failed", false, std::move(respond));
}

void handleDelete(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond) {
  // Only `where` is asked for, so `data` stays null and must not be read here.
  auto n = checkParams(req.Params, false, true);
  if (!n.ok()) {
    return respond(
        protocol::Failure(req.ID, protocol::codes::kInvalidParams, base::Message(n.status())));
  }
  std::vector<Json> args;
  // Conditions are joined with AND, so each further column narrows the rows deleted: {"a": 1, "b":
  // 2} removes only rows matching both.
  std::string where = assignments(*n->where, " AND ", args);
  std::string sql = absl::StrCat("DELETE FROM ", QuoteIdentifier(n->table), " WHERE ", where);
  run(ctx, req, *db, app, reporter, n->table, std::move(sql), std::move(args),
      protocol::codes::kDeleteError, "delete_failed", false, std::move(respond));
}

}  // namespace trevik::db
