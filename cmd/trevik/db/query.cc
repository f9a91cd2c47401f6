// query and query_one: one caller-given statement, its arguments always bound.
#include "cmd/trevik/db/handlers.h"
#include "internal/base/status.h"
#include "internal/protocol/codes.h"

namespace trevik::db {

absl::StatusOr<QueryParams> extractQueryParams(const Json& params) {
  QueryParams out;
  const Json* q = params.is_object() && params.contains("query") ? &params["query"] : nullptr;
  if (q == nullptr || !q->is_string()) return absl::InvalidArgumentError("query is required");
  out.Query = q->get<std::string>();
  // args of any other type than a list means no arguments, not an error.
  if (auto it = params.find("args"); it != params.end() && it->is_array()) {
    out.Args.assign(it->begin(), it->end());
  }
  return out;
}

namespace {

// Runs the statement and reads its rows; `then` gets the result, or the failure has been
// answered (and reported when the statement ran at all).
void runQuery(const base::Context& ctx, const protocol::Request& req, DBHandle& db,
              const std::string& app, const ErrorReporter& reporter, RowForm form, Respond respond,
              std::function<void(QueryResult, Respond)> then) {
  auto params = extractQueryParams(req.Params);
  if (!params.ok()) {
    return respond(
        protocol::Failure(req.ID, protocol::codes::kInvalidParams, base::Message(params.status())));
  }
  std::string query = params->Query;
  db.Exec(std::move(params->Query), std::move(params->Args), form, ResultLimit(req), ctx.deadline(),
          [id = req.ID, app, reporter, query = std::move(query), respond = std::move(respond),
           then = std::move(then)](absl::StatusOr<QueryResult> res) mutable {
            if (!res.ok()) {
              // A result too large for a frame is the caller's statement at fault, not the
              // database.
              if (!IsTooLarge(res.status())) {
                reporter.logError(app, IsScanFailure(res.status()) ? "scan_failed" : "query_failed",
                                  Json{{"query", query}, {"error", base::Message(res.status())}});
              }
              return respond(StatementFailure(id, res.status(), protocol::codes::kQueryError,
                                              protocol::codes::kScanError));
            }
            then(std::move(*res), std::move(respond));
          });
}

}  // namespace

void handleQuery(const base::Context& ctx, const protocol::Request& req,
                 std::shared_ptr<DBHandle> db, const std::string& app,
                 const ErrorReporter& reporter, Respond respond) {
  // The list goes out as written while reading the rows: no objects built for it.
  runQuery(ctx, req, *db, app, reporter, RowForm::kText, std::move(respond),
           [id = req.ID](QueryResult res, Respond respond) {
             protocol::Response resp;
             resp.ID = id;
             resp.Status = "success";
             resp.RawResult = std::move(res.RowsText);
             respond(std::move(resp));
           });
}

void handleQueryOne(const base::Context& ctx, const protocol::Request& req,
                    std::shared_ptr<DBHandle> db, const std::string& app,
                    const ErrorReporter& reporter, Respond respond) {
  // Every row is read, only the first is kept.
  runQuery(ctx, req, *db, app, reporter, RowForm::kFirstRow, std::move(respond),
           [id = req.ID](QueryResult res, Respond respond) {
             if (res.Rows.empty()) {
               return respond(protocol::Failure(id, protocol::codes::kNotFound, "no rows found"));
             }
             respond(protocol::Success(id, std::move(res.Rows[0])));
           });
}

}  // namespace trevik::db
