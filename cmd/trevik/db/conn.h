// One MariaDB connection of an app's pool, driven without blocking on the event loop that opened
// it: the client library runs in its non-blocking mode, and each connect, statement, row fetch
// or ping is a small state machine resumed when the connection's socket is ready or its
// deadline passes. A connection belongs to one loop for its whole life; everything but the
// constructor runs on that loop's thread.
//
// Every wait on the server is bounded: connecting (TCP, greeting, authentication) by the
// opener's deadline and at most kConnectTimeout, each statement or ping by its task's
// deadline. A task that runs out of time fails with kDeadlineExceeded ("... timed out after N
// ms") and leaves the connection unusable, since the server's answer may still be on its way;
// a statement's connection is then "stranded" (the server may still be running it).
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/trevik/db/row_sink.h"
#include "cmd/trevik/db/stmt_cache.h"
#include "internal/base/unique_fd.h"
#include "internal/protocol/loop.h"

namespace trevik::db {

// Where and as whom to connect. Holds the password: never log it.
struct ConnParams {
  std::string Host;
  int Port = 3306;
  std::string User;
  std::string Password;
  std::string Database;
  bool operator==(const ConnParams&) const = default;
};

// Failures of a task come in kinds callers tell apart by code: the statement did not run
// (prepare, bind, execute: kUnknown, kInvalidArgument), its rows could not be read
// (kScanFailure), it ran out of time (kDeadlineExceeded), it was cut short because the
// service is stopping (kCancelled), or its result would not fit a frame (kTooLarge).
inline constexpr absl::StatusCode kScanFailure = absl::StatusCode::kDataLoss;
inline constexpr absl::StatusCode kTooLarge = absl::StatusCode::kOutOfRange;
inline bool IsScanFailure(const absl::Status& s) { return s.code() == kScanFailure; }
inline bool IsTooLarge(const absl::Status& s) { return s.code() == kTooLarge; }

// What a connection runs: one statement (plain text without arguments, prepared and bound with
// them) or a ping, and its outcome.
struct Task {
  bool Ping = false;
  std::string SQL;
  std::vector<Json> Args;
  RowForm Form = RowForm::kObjects;
  size_t MaxBytes = 0;
  absl::Time Deadline = absl::InfiniteFuture();
  absl::StatusOr<QueryResult> Result = QueryResult{};
  // The owner's own record of the task.
  void* Tag = nullptr;
};

class Conn;

// Told, on the connection's loop, when an open ends and when a task ends. Either call may
// start the next task on the connection or close it.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  virtual void Opened(Conn* conn, absl::Status status) = 0;
  virtual void Finished(Conn* conn, Task* task) = 0;
};

class Conn final : public protocol::Watcher {
 public:
  // Upper bound of a connection attempt whatever the opener's deadline: an endpoint that
  // accepts TCP and never greets holds a request no longer than this.
  static constexpr absl::Duration kConnectTimeout = absl::Seconds(5);
  // An idle connection is checked for a goodbye of the server's before reuse once it has been
  // idle this long.
  static constexpr absl::Duration kRecheckAfter = absl::Milliseconds(1);

  // On `loop`'s thread: starts connecting over TCP with utf8mb4, no LOCAL INFILE and no
  // found-rows counting; Opened follows (on a failure the connection is to be closed).
  static Conn* Open(protocol::EventLoop* loop, const ConnParams& params, absl::Time deadline,
                    ConnOwner* owner);

  // Runs `task` (which must outlive it); Finished follows. False, without running it, when
  // an idle connection was closed by the server meanwhile.
  bool Run(Task* task);
  // Makes the task in progress (and every later one) fail at once with kCancelled.
  void Abort();
  // Ends the connection (not while a task runs): says goodbye to the server when it is
  // healthy, then frees it after the loop's round.
  void Close();

  protocol::EventLoop* loop() const { return loop_; }
  // An idle connection leaves its loop (on that loop's thread): it is no longer watched there,
  // and belongs to `to` from now on, where Adopt must run before anything else.
  void Leave(protocol::EventLoop* to);
  // On the new loop's thread, after Leave.
  void Adopt();
  bool healthy() const { return healthy_; }
  bool busy() const { return task_ != nullptr || phase_ == kConnecting || phase_ == kResolving; }
  // True once a statement ran out of time while the server may still be running it: the
  // connection is not reused, and the statement goes on on the server until it is stopped
  // there (KILL QUERY with serverThread()).
  bool stranded() const { return stranded_; }
  unsigned long serverThread() const { return serverThread_; }
  // The linger timer of an idle connection (its owner arms it).
  protocol::Timer& idleTimer() { return idleTimer_; }
  absl::Time IdleSince = absl::InfinitePast();
  // The task the connection is being opened for (its owner's to run once open).
  Task* Opener = nullptr;

  void OnEvents(uint32_t events) override;

 private:
  enum Phase {
    kResolving,
    kConnecting,
    kIdle,
    kQuery,
    kFetchRows,
    kFreeResult,
    kNextResult,
    kStoreResult,
    kPrepare,
    kBindExecute,
    kExecute,
    kStmtFetch,
    kStmtFreeResult,
    kStmtNextResult,
    kStmtNextFree,
    kPing,
    kClosed,
  };

  Conn(protocol::EventLoop* loop, MYSQL* mysql, ConnOwner* owner);
  static void configure(MYSQL* m);
  // The host's addresses came (or the lookup failed), on the loop.
  void resolved(absl::StatusOr<std::vector<std::string>> addresses);
  // Ends an open that is still looking its host up: cancelled, or out of time.
  void endResolving();
  // After a refused attempt: starts over on a fresh handle with the next address, if any.
  bool nextAddress();
  ~Conn() override;

  // Runs the state machine until it waits on the socket or the task ends. `ready` holds the
  // MYSQL_WAIT_* conditions that came true (0 when a phase starts).
  void advance(int ready);
  void wait(int status);
  bool syncSocket();
  void expire();
  void cutShort();
  void finish(absl::Status s);
  void finishOK();
  absl::Status fail(unsigned int err, const char* message, bool scan);
  absl::Status stmtFail(bool scan);
  absl::Status tooLarge(size_t bytes);
  void startTask();

  protocol::EventLoop* loop_;
  MYSQL* mysql_;
  ConnOwner* const owner_;
  // A descriptor of our own for the library's socket, registered with the loop. The library
  // closes its own on a lost connection, and that number may then be handed to another socket
  // at once: shutting down and watching happen on this one, which stays this connection's.
  base::UniqueFd ownFd_;
  int libFd_ = -1;  // the library's descriptor ownFd_ was made from
  unsigned long serverThread_ = 0;
  bool healthy_ = true;
  bool stranded_ = false;
  bool timedOut_ = false;
  bool aborted_ = false;
  ConnParams params_;
  // The host's addresses once looked up (empty for a numeric host), and the one tried now.
  std::vector<std::string> addresses_;
  size_t address_ = 0;
  // Outlives nothing: a lookup's answer reaches the connection only while this lives.
  std::shared_ptr<Conn*> token_ = std::make_shared<Conn*>(this);
  absl::Time start_;
  absl::Time connectDeadline_;

  Phase phase_ = kConnecting;
  bool inCall_ = false;  // a library call waits to be continued
  int waitFor_ = 0;
  Task* task_ = nullptr;
  protocol::Timer deadlineTimer_, libTimer_, idleTimer_;

  // The statement being read.
  QueryResult out_;
  std::unique_ptr<RowSink> sink_;
  absl::Status err_;
  MYSQL* connRet_ = nullptr;
  MYSQL_RES* res_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  std::vector<Kind> kinds_;
  MYSQL_STMT* stmt_ = nullptr;
  MYSQL_RES* meta_ = nullptr;
  std::vector<OutColumn> cols_;
  std::vector<MYSQL_BIND> binds_;
  ArgBinds in_;
  StmtCache stmts_;
};

}  // namespace trevik::db
