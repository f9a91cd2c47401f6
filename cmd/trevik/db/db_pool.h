// The per-app database handles of trevik-db.
//
// A DBHandle is one app's pool of MariaDB connections (Connector/C has none of its own): at most
// kMaxOpen open at once, at most kMaxIdle kept idle; a request that finds all of them busy waits
// for one to come back. A connection that reports a client-side error (server gone, lost
// connection, broken protocol) is dropped rather than reused, and an idle one that the server
// closed meanwhile is noticed before reuse, so the handle heals by itself once the database is
// back. Statements with arguments are prepared on the server; each connection keeps its prepared
// statements for reuse.
//
// A DBPool maps app identifiers to handles, creating a handle (connect and ping) on first use
// under its write lock. Both classes are safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/config/config.h"
#include "internal/protocol/message.h"

namespace trevik::db {

using protocol::Json;

// Where and as whom to connect. Holds the password: never log it.
struct ConnParams {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
};

ConnParams ParamsFor(const config::Database& db);

// What one statement produced: the rows as objects (label -> value) when it had a result set,
// and the counters of the OK packet otherwise.
struct QueryResult {
  bool hasRows = false;
  Json rows = Json::array();
  // With RowForm::kText, the rows as the JSON text of the list instead (rows stays empty).
  std::string rowsText;
  uint64_t insertID = 0;
  uint64_t affectedRows = 0;
};

// Failures of Exec come in two kinds: the statement did not run (prepare, bind, execute), or its
// rows could not be read. The second kind carries this code so callers can tell them apart.
inline constexpr absl::StatusCode kScanFailure = absl::StatusCode::kDataLoss;
inline bool IsScanFailure(const absl::Status& s) { return s.code() == kScanFailure; }

class Conn;

class DBHandle {
 public:
  static constexpr int kMaxOpen = 10;
  static constexpr int kMaxIdle = 5;

  explicit DBHandle(ConnParams params);
  ~DBHandle();
  DBHandle(const DBHandle&) = delete;
  DBHandle& operator=(const DBHandle&) = delete;

  // Takes a connection (opening one if needed) and pings the server over it.
  absl::Status Ping();

  // Runs one statement. Without arguments it is sent as plain text; with arguments it is
  // prepared on the server and executed with them bound (text, double, true/false as 1/0, null;
  // integers too, for internal callers). A list or object argument fails before anything is sent.
  enum class RowForm { kObjects, kText };
  absl::StatusOr<QueryResult> Exec(const std::string& sql, const std::vector<Json>& args = {},
                                   RowForm form = RowForm::kObjects);

  // Closes the idle connections; connections in use are closed when they come back. Later calls
  // fail with "database is closed".
  void Close();

  // For tests and benchmarks: connections currently open (idle or in use) and idle.
  int openCount();
  int idleCount();

 private:
  class Lease;
  struct Waiter;
  absl::StatusOr<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> conn, bool broken);
  void dropSlot();
  static void wake(const std::shared_ptr<Waiter>& w);

  const ConnParams params_;
  std::mutex mu_;  // guards idle_, open_, waiters_, closed_ and the waiters' hand-over fields
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // first come, first served
  int open_ = 0;  // idle, in use, being opened, or passed on to a waiter
  bool closed_ = false;
};

class DBPool {
 public:
  explicit DBPool(std::shared_ptr<const config::Registry> registry);
  ~DBPool();

  // The app's handle, created and pinged on first use. Errors: "unknown app: <app>",
  // "open db: <cause>", "ping db: <cause>". Failures are not remembered.
  absl::StatusOr<std::shared_ptr<DBHandle>> GetDB(const std::string& app);
  // Closes every cached handle, logging each.
  void Close();

 private:
  const std::shared_ptr<const config::Registry> registry_;
  std::shared_mutex mu_;  // guards pools_
  std::map<std::string, std::shared_ptr<DBHandle>> pools_;
};

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry);

}  // namespace trevik::db
