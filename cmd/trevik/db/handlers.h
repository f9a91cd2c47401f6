// The request handling of trevik-db: dispatch on the action, the `health` action, and the
// statement actions (query, query_one, insert, update, delete, introspect).
//
// Handlers run on the event loop of the request's connection and never block it: each starts
// its statement on the app's pool and answers through `respond` when the statement's outcome
// comes back (on the same loop). Introspection, a chain of statements, runs on a small group of
// workers of its own, each statement still going through the app's pool (and its bounds).
// The DBPool and the logs pool are shared and safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/trevik/db/db_pool.h"
#include "internal/base/task_group.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/client.h"
#include "internal/protocol/codes.h"
#include "internal/protocol/loop.h"
#include "internal/protocol/message.h"

namespace trevik::db {

// Sends failure reports to the logs service in the background; with no logs pool nothing is
// sent. Reports carry statement (or table) and error text, never the arguments of a statement.
class ErrorReporter {
 public:
  explicit ErrorReporter(std::shared_ptr<protocol::Pool> logs) : logs_(std::move(logs)) {}
  // Returns at once. The level of every report of this service is "error".
  void logError(const std::string& app, const std::string& message, Json context) const;

 private:
  std::shared_ptr<protocol::Pool> logs_;
};

// How a handler answers: once, on the request's loop or from anywhere.
using protocol::Respond;

struct Service {
  std::shared_ptr<DBPool> Pool;
  ErrorReporter Reporter;
  // Workers for introspection (a few: each holds one statement of one app at a time).
  std::shared_ptr<base::TaskGroup> Introspectors;
};

// The service's handler, on the request's loop. The request's work is bounded by the deadline
// of `ctx` (its timeout_ms, 5000 when absent).
void handleRequest(const base::Context& ctx, protocol::Request req, Service& service,
                   Respond respond);

// The answer to a failed statement: RESPONSE_TOO_LARGE, SCAN_ERROR when its rows could not be
// read (and `scanCode` is set), `code` otherwise (a time-out included).
protocol::Response StatementFailure(const std::string& id, const absl::Status& s, const char* code,
                                    const char* scanCode = nullptr);
// Room for the result in a response frame to `req`.
size_t ResultLimit(const protocol::Request& req);

// Read actions.
struct QueryParams {
  std::string Query;
  std::vector<Json> Args;
};
absl::StatusOr<QueryParams> extractQueryParams(const Json& params);
void handleQuery(const base::Context& ctx, const protocol::Request& req,
                 std::shared_ptr<DBHandle> db, const std::string& app,
                 const ErrorReporter& reporter, Respond respond);
void handleQueryOne(const base::Context& ctx, const protocol::Request& req,
                    std::shared_ptr<DBHandle> db, const std::string& app,
                    const ErrorReporter& reporter, Respond respond);

// Write actions. Table and column names are written as quoted identifiers
// (config::QuoteIdentifier), whatever they hold.
void handleInsert(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond);
void handleUpdate(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond);
void handleDelete(const base::Context& ctx, const protocol::Request& req,
                  std::shared_ptr<DBHandle> db, const std::string& app,
                  const ErrorReporter& reporter, Respond respond);

// Introspection, on a worker thread: each statement is started on `loop` and waited for.
std::string mapMySQLType(const std::string& mysqlType);
protocol::Response handleIntrospect(const base::Context& ctx, const protocol::Request& req,
                                    DBHandle& db, protocol::EventLoop& loop, const std::string& app,
                                    const ErrorReporter& reporter);

}  // namespace trevik::db
