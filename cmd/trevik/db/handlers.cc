#include "cmd/trevik/db/handlers.h"

#include "internal/base/status.h"
#include "internal/protocol/codes.h"
#include "internal/protocol/logs.h"

namespace trevik::db {

void ErrorReporter::logError(const std::string& app, const std::string& message,
                             Json context) const {
  if (!logs_) return;
  protocol::LogError(logs_, app, message, std::move(context));
}

protocol::Response StatementFailure(const protocol::Request& req, const absl::Status& s,
                                    const char* code, const char* scanCode) {
  if (IsTooLarge(s))
    return protocol::Failure(req.ID, protocol::codes::kResponseTooLarge, base::Message(s));
  if (scanCode != nullptr && IsScanFailure(s)) {
    return protocol::Failure(req.ID, scanCode, base::Message(s));
  }
  return protocol::Failure(req.ID, code, base::Message(s));
}

size_t ResultLimit(const protocol::Request& req) {
  // The success response around the result, as Encode writes it.
  std::string envelope = R"({"id":,"status":"success","result":})";
  protocol::AppendJson(envelope, Json(req.ID));
  return protocol::kMaxMessageSize - std::min<size_t>(envelope.size(), protocol::kMaxMessageSize);
}

namespace {

protocol::Response handleHealth(const base::Context& ctx, const protocol::Request& req,
                                DBPool& pool) {
  std::optional<std::string> app = req.StringParam("app_id");
  if (app && !app->empty()) {
    auto db = pool.GetDB(ctx, *app);
    if (db.ok()) {
      if (absl::Status s = (*db)->Ping(ctx); !s.ok()) {
        return protocol::Failure(req.ID, protocol::codes::kUnhealthy, base::Message(s));
      }
      return protocol::Success(req.ID, Json{{"status", "ok"}, {"app_id", *app}});
    }
  }
  // An app that cannot be reached (or none named) does not make the service unhealthy.
  return protocol::Success(req.ID, Json{{"status", "ok"}});
}

}  // namespace

protocol::Response handleRequest(protocol::Context ctx, const protocol::Request& req,
                                 Service& service) {
  // ctx carries the request's deadline (its timeout_ms from when it arrived) and the server's
  // stop token: every database call below is bounded by both.
  if (req.Action == "health") return handleHealth(ctx, req, *service.pool);

  std::optional<std::string> app = req.StringParam("app_id");
  if (!app || app->empty())
    return protocol::Failure(req.ID, protocol::codes::kMissingAppID, "app_id is required");

  // The handle comes first: an unknown action for a known app still connects.
  auto db = service.pool->GetDB(ctx, *app);
  if (!db.ok())
    return protocol::Failure(req.ID, protocol::codes::kDBError, base::Message(db.status()));

  DBHandle& h = **db;
  const ErrorReporter& r = service.reporter;
  if (req.Action == "query") return handleQuery(ctx, req, h, *app, r);
  if (req.Action == "query_one") return handleQueryOne(ctx, req, h, *app, r);
  if (req.Action == "insert") return handleInsert(ctx, req, h, *app, r);
  if (req.Action == "update") return handleUpdate(ctx, req, h, *app, r);
  if (req.Action == "delete") return handleDelete(ctx, req, h, *app, r);
  if (req.Action == "introspect") return handleIntrospect(ctx, req, h, *app, r);
  return protocol::Failure(req.ID, protocol::codes::kUnknownAction,
                           "unknown action: " + req.Action);
}

}  // namespace trevik::db
