// query and query_one: one caller-given statement, its arguments always bound.
#include "cmd/trevik/db/handlers.h"
#include "internal/base/status.h"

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
absl::StatusOr<QueryResult> runQuery(const protocol::Request& req, DBHandle& db,
                                     const std::string& app, const ErrorReporter& reporter,
                                     DBHandle::RowForm form, protocol::Response* failure) {
  auto params = extractQueryParams(req.Params);
  if (!params.ok()) {
    *failure = protocol::Failure(req.ID, "INVALID_PARAMS", base::Message(params.status()));
    return params.status();
  }
  auto res = db.Exec(params->query, params->args, form);
  if (!res.ok()) {
    std::string text = base::Message(res.status());
    bool scan = IsScanFailure(res.status());
    reporter.logError(app, scan ? "scan_failed" : "query_failed",
                      Json{{"query", params->query}, {"error", text}});
    *failure = protocol::Failure(req.ID, scan ? "SCAN_ERROR" : "QUERY_ERROR", text);
    return res.status();
  }
  return res;
}

}  // namespace

protocol::Response handleQuery(const protocol::Request& req, DBHandle& db, const std::string& app,
                               const ErrorReporter& reporter) {
  protocol::Response failure;
  // The list goes out as written while reading the rows: no objects built for it.
  auto res = runQuery(req, db, app, reporter, DBHandle::RowForm::kText, &failure);
  if (!res.ok()) return failure;
  protocol::Response resp;
  resp.ID = req.ID;
  resp.Status = "success";
  resp.RawResult = std::move(res->rowsText);
  return resp;
}

protocol::Response handleQueryOne(const protocol::Request& req, DBHandle& db,
                                  const std::string& app, const ErrorReporter& reporter) {
  protocol::Response failure;
  auto res = runQuery(req, db, app, reporter, DBHandle::RowForm::kObjects, &failure);
  if (!res.ok()) return failure;
  if (res->rows.empty()) return protocol::Failure(req.ID, "NOT_FOUND", "no rows found");
  return protocol::Success(req.ID, std::move(res->rows[0]));
}

}  // namespace trevik::db
