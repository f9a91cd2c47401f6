// The request handling of trevik-db: dispatch on the action, the `health` action, and the
// statement actions (query, query_one, insert, update, delete, introspect).
//
// Every handler may run on many connection threads at once; they share the DBPool and the logs
// pool, both safe for concurrent use, and keep no other state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/trevik/db/db_pool.h"
#include "internal/protocol/client.h"
#include "internal/protocol/codes.h"
#include "internal/protocol/server.h"

namespace trevik::db {

// Sends failure reports to the logs service, each in a background task of its own; with no
// logs pool nothing is sent. Reports carry statement (or table) and error text, never the
// arguments of a statement.
class ErrorReporter {
 public:
  explicit ErrorReporter(std::shared_ptr<protocol::Pool> logs) : logs_(std::move(logs)) {}
  // Returns at once. The level of every report of this service is "error".
  void logError(const std::string& app, const std::string& message, Json context) const;

 private:
  std::shared_ptr<protocol::Pool> logs_;
};

struct Service {
  std::shared_ptr<DBPool> pool;
  ErrorReporter reporter;
};

// The service's protocol handler, bound to its one DBPool. The request's work is bounded by
// the deadline of `ctx` (its timeout_ms, 5000 when absent) and cut short when it asks to stop.
protocol::Response handleRequest(protocol::Context ctx, const protocol::Request& req,
                                 Service& service);

// The answer to a failed statement: RESPONSE_TOO_LARGE, SCAN_ERROR when its rows could not be
// read (and `scanCode` is set), `code` otherwise (a time-out included).
protocol::Response StatementFailure(const protocol::Request& req, const absl::Status& s,
                                    const char* code, const char* scanCode = nullptr);
// Room for the result in a response frame to `req`.
size_t ResultLimit(const protocol::Request& req);

// Read actions.
struct QueryParams {
  std::string query;
  std::vector<Json> args;
};
absl::StatusOr<QueryParams> extractQueryParams(const Json& params);
protocol::Response handleQuery(const base::Context& ctx, const protocol::Request& req, DBHandle& db,
                               const std::string& app, const ErrorReporter& reporter);
protocol::Response handleQueryOne(const base::Context& ctx, const protocol::Request& req,
                                  DBHandle& db, const std::string& app,
                                  const ErrorReporter& reporter);

// Write actions. Table and column names are written as quoted identifiers
// (config::QuoteIdentifier), whatever they hold.
protocol::Response handleInsert(const base::Context& ctx, const protocol::Request& req,
                                DBHandle& db, const std::string& app,
                                const ErrorReporter& reporter);
protocol::Response handleUpdate(const base::Context& ctx, const protocol::Request& req,
                                DBHandle& db, const std::string& app,
                                const ErrorReporter& reporter);
protocol::Response handleDelete(const base::Context& ctx, const protocol::Request& req,
                                DBHandle& db, const std::string& app,
                                const ErrorReporter& reporter);

// Introspection.
std::string mapMySQLType(const std::string& mysqlType);
protocol::Response handleIntrospect(const base::Context& ctx, const protocol::Request& req,
                                    DBHandle& db, const std::string& app,
                                    const ErrorReporter& reporter);

}  // namespace trevik::db
