// One MariaDB connection of an app's handle, with the statements it has prepared. Used by one
// thread at a time (the DBHandle hands it out exclusively); only Abort may be called from
// another thread while a statement runs.
//
// Every call that waits on the server is bounded: connecting (TCP, greeting, authentication)
// by the caller's deadline and at most kConnectTimeout, each statement or ping by the caller's
// deadline. A call that runs out of time fails with kDeadlineExceeded ("... timed out after N
// ms") and leaves the connection unusable, since the server's answer may still be on its way.
#pragma once

#include <mysql.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/trevik/db/row_sink.h"
#include "cmd/trevik/db/stmt_cache.h"

namespace trevik::db {

// Where and as whom to connect. Holds the password: never log it.
struct ConnParams {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool operator==(const ConnParams&) const = default;
};

// Failures of Exec come in kinds callers tell apart by code: the statement did not run
// (prepare, bind, execute: kUnknown, kInvalidArgument), its rows could not be read
// (kScanFailure), it ran out of time (kDeadlineExceeded), it was cut short because the
// service is stopping (kCancelled), or its result would not fit a frame (kResourceExhausted).
inline constexpr absl::StatusCode kScanFailure = absl::StatusCode::kDataLoss;
inline bool IsScanFailure(const absl::Status& s) { return s.code() == kScanFailure; }
inline bool IsTooLarge(const absl::Status& s) {
  return s.code() == absl::StatusCode::kResourceExhausted;
}

class Conn {
 public:
  // Upper bound of a connection attempt whatever the caller's deadline: an endpoint that
  // accepts TCP and never greets holds a request no longer than this. The client library
  // counts in whole seconds.
  static constexpr absl::Duration kConnectTimeout = absl::Seconds(5);

  // Connects over TCP with utf8mb4, no LOCAL INFILE and no found-rows counting.
  static absl::StatusOr<std::unique_ptr<Conn>> Open(const ConnParams& params, absl::Time deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  absl::Status Ping(absl::Time deadline);
  // Runs one statement: as plain text without arguments, prepared and bound with them. Rows
  // are collected in `form`; a result beyond `maxBytes` fails with kResourceExhausted.
  absl::StatusOr<QueryResult> Exec(const std::string& sql, const std::vector<Json>& args,
                                   RowForm form, absl::Time deadline, size_t maxBytes);

  // From any thread: makes the call in progress (and every later one) fail at once with
  // kCancelled. The connection is not reused.
  void Abort();

  // False once a failure left the connection unusable (it is then closed, not reused).
  bool healthy() const { return healthy_; }
  // Checks, without blocking, that the server has not closed an idle connection.
  bool StillOpen();
  // True once a statement ran out of time while the server may still be running it: the
  // connection is not reused, and the statement goes on on the server until it is stopped
  // there (KILL QUERY with serverThread()).
  bool stranded() const { return stranded_; }
  // The server's id of this connection.
  unsigned long serverThread() const { return serverThread_; }

 private:
  explicit Conn(MYSQL* mysql);
  // Gives the client library's reads and writes the time left until `deadline`; false when
  // none is left.
  bool setDeadline(absl::Time deadline, const char* what);
  absl::StatusOr<QueryResult> execText(const std::string& sql, RowForm form, size_t maxBytes);
  absl::StatusOr<QueryResult> execPrepared(const std::string& sql, const std::vector<Json>& args,
                                           RowForm form, size_t maxBytes);
  absl::StatusOr<MYSQL_STMT*> prepared(const std::string& sql);
  // Turns the connection's last error into a status; marks the connection broken on client
  // errors, and names a time-out or an abort as such.
  absl::Status fail(unsigned int err, const char* message, bool scan);
  absl::Status tooLarge(size_t bytes);

  MYSQL* mysql_;
  // A second descriptor of the library's socket, ours until the destructor. The library closes its
  // own on a lost connection, and that number may then be handed to another socket at once:
  // Abort (from another thread), tooLarge and StillOpen use this one, which stays this
  // connection's whatever the library has closed.
  int ownFd_;
  unsigned long serverThread_;
  bool healthy_ = true;
  bool stranded_ = false;
  // The call in progress: its deadline, the time it was given and its name for messages.
  absl::Time callDeadline_ = absl::InfiniteFuture();
  int budgetMs_ = -1;
  const char* callWhat_ = "call";
  std::atomic<bool> aborted_{false};
  StmtCache stmts_;
};

}  // namespace trevik::db
