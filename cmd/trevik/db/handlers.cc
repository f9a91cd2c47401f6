#include "cmd/trevik/db/handlers.h"

#include "internal/base/status.h"
#include "internal/protocol/logs.h"

namespace trevik::db {

void ErrorReporter::logError(const std::string& app, const std::string& message,
                             Json context) const {
  if (!logs_) return;
  protocol::LogError(logs_, app, message, std::move(context));
}

namespace {

protocol::Response handleHealth(const protocol::Request& req, DBPool& pool) {
  std::optional<std::string> app = req.StringParam("app_id");
  if (app && !app->empty()) {
    auto db = pool.GetDB(*app);
    if (db.ok()) {
      if (absl::Status s = (*db)->Ping(); !s.ok()) {
        return protocol::Failure(req.ID, "UNHEALTHY", base::Message(s));
      }
      return protocol::Success(req.ID, Json{{"status", "ok"}, {"app_id", *app}});
    }
  }
  // An app that cannot be reached (or none named) does not make the service unhealthy.
  return protocol::Success(req.ID, Json{{"status", "ok"}});
}

}  // namespace

protocol::Response handleRequest(protocol::Context, const protocol::Request& req,
                                 Service& service) {
  if (req.Action == "health") return handleHealth(req, *service.pool);

  std::optional<std::string> app = req.StringParam("app_id");
  if (!app || app->empty())
    return protocol::Failure(req.ID, "MISSING_APP_ID", "app_id is required");

  // The handle comes first: an unknown action for a known app still connects.
  auto db = service.pool->GetDB(*app);
  if (!db.ok()) return protocol::Failure(req.ID, "DB_ERROR", base::Message(db.status()));

  DBHandle& h = **db;
  const ErrorReporter& r = service.reporter;
  if (req.Action == "query") return handleQuery(req, h, *app, r);
  if (req.Action == "query_one") return handleQueryOne(req, h, *app, r);
  if (req.Action == "insert") return handleInsert(req, h, *app, r);
  if (req.Action == "update") return handleUpdate(req, h, *app, r);
  if (req.Action == "delete") return handleDelete(req, h, *app, r);
  if (req.Action == "introspect") return handleIntrospect(req, h, *app, r);
  return protocol::Failure(req.ID, "UNKNOWN_ACTION", "unknown action: " + req.Action);
}

}  // namespace trevik::db
