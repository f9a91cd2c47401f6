/*
 * Takes a request to its response, which goes to `respond` either before handleRequest returns or
 * later from a callback. Health comes first because it works without an app; other actions need
 * app_id and then the app's pool, and only with the pool in hand is the action matched to a
 * handler. Statement handlers take `respond` over, while introspection runs as a job of
 * Introspectors. Two helpers choose the code for a failed statement and work out how much room a
 * result has.
 */
#include "cmd/trevik/db/handlers.h"

#include "internal/base/status.h"
#include "internal/protocol/codes.h"
#include "internal/protocol/logs.h"

namespace trevik::db {

void ErrorReporter::logError(const std::string& app, const std::string& message,
                             Json context) const {
  // With a null logs_ the error is dropped silently, so callers need not check first.
  if (!logs_) return;
  protocol::LogError(logs_, app, message, std::move(context));
}

protocol::Response StatementFailure(const std::string& id, const absl::Status& s, const char* code,
                                    const char* scanCode) {
  // Size is tested first, so an oversized result keeps its own code whatever the caller passes. A
  // null scanCode means scan failures get the general `code`.
  if (IsTooLarge(s))
    return protocol::Failure(id, protocol::codes::kResponseTooLarge, base::Message(s));
  if (scanCode != nullptr && IsScanFailure(s)) {
    return protocol::Failure(id, scanCode, base::Message(s));
  }
  return protocol::Failure(id, code, base::Message(s));
}

size_t ResultLimit(const protocol::Request& req) {
  // The success response around the result, as Encode writes it.
  constexpr std::string_view kEnvelope = R"({"id":,"status":"success","result":})";
  std::string id;
  protocol::AppendJsonString(id, req.ID);
  // The envelope takes 36 bytes, so an id of a1, 4 bytes with its quotes, leaves kMaxMessageSize -
  // 40. The id is measured as encoded, since escapes lengthen it. The min keeps the unsigned
  // subtraction from wrapping: an id longer than a message leaves 0.
  return protocol::kMaxMessageSize -
         std::min<size_t>(kEnvelope.size() + id.size(), protocol::kMaxMessageSize);
}

namespace {

// {"status":"ok"}, written once: health is the call every watchdog repeats.
protocol::Response healthy(std::string id) {
  protocol::Response resp;
  resp.ID = std::move(id);
  resp.Status = "success";
  resp.RawResult = R"({"status":"ok"})";
  return resp;
}

void handleHealth(const base::Context& ctx, const protocol::Request& req, DBPool& pool,
                  Respond respond) {
  std::optional<std::string> app = req.StringParam("app_id");
  if (!app || app->empty()) {
    return respond(healthy(req.ID));
  }
  const absl::Time deadline = ctx.deadline();
  // A pool made just now was pinged by WithDB already, but a cached one may have lost its server
  // since, hence the second ping. Both steps share one deadline. The id and app are copied because
  // the callback may outlive `req`.
  pool.WithDB(
      deadline, *app,
      [id = req.ID, app = *app, deadline,
       respond = std::move(respond)](absl::StatusOr<std::shared_ptr<DBHandle>> db) {
        // An app that cannot be reached does not make the service unhealthy.
        if (!db.ok()) return respond(healthy(id));
        (*db)->Ping(deadline, [id, app, respond](absl::Status s) {
          if (!s.ok()) {
            return respond(protocol::Failure(id, protocol::codes::kUnhealthy, base::Message(s)));
          }
          respond(protocol::Success(id, Json{{"status", "ok"}, {"app_id", app}}));
        });
      });
}

protocol::EventLoop& currentLoop() { return *protocol::EventLoop::Current(); }

}  // namespace

void handleRequest(const base::Context& ctx, protocol::Request req, Service& service,
                   Respond respond) {
  if (req.Action == "health") return handleHealth(ctx, req, *service.Pool, std::move(respond));

  std::optional<std::string> app = req.StringParam("app_id");
  if (!app || app->empty()) {
    return respond(protocol::Failure(req.ID, protocol::codes::kMissingAppID, "app_id is required"));
  }

  // The pool comes first: an unknown action for a known app still connects.
  const std::string appID = *app;
  // `service` is captured by reference and must outlive the callback; the context and request
  // travel inside it. An unknown action for an unknown app is therefore answered with kDBError,
  // not kUnknownAction.
  service.Pool->WithDB(
      ctx.deadline(), appID,
      [ctx, req = std::move(req), app = appID, &service,
       respond = std::move(respond)](absl::StatusOr<std::shared_ptr<DBHandle>> db) mutable {
        if (!db.ok()) {
          return respond(
              protocol::Failure(req.ID, protocol::codes::kDBError, base::Message(db.status())));
        }
        const ErrorReporter& r = service.Reporter;
        if (req.Action == "query") return handleQuery(ctx, req, *db, app, r, std::move(respond));
        if (req.Action == "query_one") {
          return handleQueryOne(ctx, req, *db, app, r, std::move(respond));
        }
        if (req.Action == "insert") return handleInsert(ctx, req, *db, app, r, std::move(respond));
        if (req.Action == "update") return handleUpdate(ctx, req, *db, app, r, std::move(respond));
        if (req.Action == "delete") return handleDelete(ctx, req, *db, app, r, std::move(respond));
        if (req.Action == "introspect") {
          // Taken here, while still on the loop: handleIntrospect returns its response instead of
          // calling back, and statements have to be started on a loop thread.
          protocol::EventLoop* loop = &currentLoop();
          auto job = [ctx, req, db = *db, loop, app, r, respond](std::stop_token) {
            respond(handleIntrospect(ctx, req, *db, *loop, app, r));
          };
          // The job holds a copy of `respond`, so the original can still answer when the job is
          // refused; an accepted job answers by itself.
          if (!service.Introspectors->TrySubmit(job)) {
            respond(protocol::Failure(req.ID, protocol::codes::kDBError,
                                      "too many introspections under way"));
          }
          return;
        }
        respond(protocol::Failure(req.ID, protocol::codes::kUnknownAction,
                                  "unknown action: " + req.Action));
      });
}

}  // namespace trevik::db
