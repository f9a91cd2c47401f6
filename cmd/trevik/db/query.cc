// query and query_one: one caller-given statement, its arguments always bound.
#include "cmd/trevik/db/handlers.h"
#include "internal/base/status.h"
#include "internal/protocol/codes.h"

namespace trevik::db {

absl::StatusOr<QueryParams> extractQueryParams(const Json& params) {
  QueryParams out;
  const Json* q = params.is_object() && params.contains("query") ? &params["query"] : nullptr;
  if (q == nullptr || !q->is_string()) return absl::InvalidArgumentError("query is required");
  out.query = q->get<std::string>();
  // args of any other type than a list means no arguments, not an error.
  if (auto it = params.find("args"); it != params.end() && it->is_array()) {
    out.args.assign(it->begin(), it->end());
  }
  return out;
}

namespace {

// Runs the statement and reads its rows. On failure *failure holds the answer to send (and the
// failure has been reported when the statement ran at all).
absl::StatusOr<QueryResult> runQuery(const base::Context& ctx, const protocol::Request& req,
                                     DBHandle& db, const std::string& app,
                                     const ErrorReporter& reporter, RowForm form,
                                     protocol::Response* failure) {
  auto params = extractQueryParams(req.Params);
  if (!params.ok()) {
    *failure =
        protocol::Failure(req.ID, protocol::codes::kInvalidParams, base::Message(params.status()));
    return params.status();
  }
  auto res = db.Exec(ctx, params->query, params->args, form, ResultLimit(req));
  if (!res.ok()) {
    // A result too large for a frame is the caller's statement at fault, not the database.
    if (!IsTooLarge(res.status())) {
      reporter.logError(app, IsScanFailure(res.status()) ? "scan_failed" : "query_failed",
                        Json{{"query", params->query}, {"error", base::Message(res.status())}});
    }
    *failure = StatementFailure(req, res.status(), protocol::codes::kQueryError,
                                protocol::codes::kScanError);
    return res.status();
  }
  return res;
}

}  // namespace

protocol::Response handleQuery(const base::Context& ctx, const protocol::Request& req, DBHandle& db,
                               const std::string& app, const ErrorReporter& reporter) {
  protocol::Response failure;
  // The list goes out as written while reading the rows: no objects built for it.
  auto res = runQuery(ctx, req, db, app, reporter, RowForm::kText, &failure);
  if (!res.ok()) return failure;
  protocol::Response resp;
  resp.ID = req.ID;
  resp.Status = "success";
  resp.RawResult = std::move(res->rowsText);
  return resp;
}

protocol::Response handleQueryOne(const base::Context& ctx, const protocol::Request& req,
                                  DBHandle& db, const std::string& app,
                                  const ErrorReporter& reporter) {
  protocol::Response failure;
  // Every row is read, only the first is kept.
  auto res = runQuery(ctx, req, db, app, reporter, RowForm::kFirstRow, &failure);
  if (!res.ok()) return failure;
  if (res->rows.empty())
    return protocol::Failure(req.ID, protocol::codes::kNotFound, "no rows found");
  return protocol::Success(req.ID, std::move(res->rows[0]));
}

}  // namespace trevik::db
