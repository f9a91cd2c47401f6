// One app's pool of MariaDB connections, on the service's event loops (Connector/C has no pool
// of its own, and its connections here never block a thread: see conn.h).
//
// At most kMaxOpen connections are open at once. A statement takes an idle connection (one on
// its own loop first, where it runs without any hand-off; one on another loop gets the statement
// posted to it), opens one while fewer than kMaxOpen are open, or queues, first come first
// served, up to kMaxQueued; beyond that it fails at once. A connection that finishes a
// statement starts the next queued one at once, on its own loop, and the answer goes to the
// statement's loop (one post, batched with the others for that loop). Idle connections beyond
// the kMaxIdle-th close only once they have stayed idle for kLinger, so that a pool under load
// keeps its connections instead of closing and reopening them between statements.
//
// A connection that reports a client-side error (server gone, lost connection, time-out,
// broken protocol) is dropped rather than reused, and an idle one that the server closed
// meanwhile is noticed before reuse, so the pool heals by itself once the database is back.
// Statements with arguments are prepared on the server; each connection keeps its prepared
// statements for reuse. A statement that runs out of time is also stopped on the server (KILL
// QUERY through this pool), which would otherwise run it on, beyond the connection limit.
//
// Thread-safety: Exec and Ping are called on a loop thread of the pool's LoopSet and their
// `done` runs on that same loop. Cancel, Close, stats and the counts may be called from any
// thread. The pool's lock is never held while talking to the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/trevik/db/conn.h"
#include "internal/protocol/loop.h"

namespace trevik::db {

class DBHandle : public ConnOwner, public std::enable_shared_from_this<DBHandle> {
 public:
  static constexpr int kMaxOpen = 10;
  static constexpr int kMaxIdle = 5;
  static constexpr absl::Duration kLinger = absl::Seconds(2);
  static constexpr size_t kMaxQueued = 1024;
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  // How long stopping a timed-out statement on the server may take (a free connection and the
  // KILL QUERY on it), and how many such kills may be under way in the whole service.
  static constexpr absl::Duration kStopTimeout = absl::Seconds(2);
  static constexpr int kMaxStopping = 16;

  using Done = std::function<void(absl::StatusOr<QueryResult>)>;

  // `app` names the pool in its messages.
  DBHandle(ConnParams params, std::string app);
  ~DBHandle() override;
  DBHandle(const DBHandle&) = delete;
  DBHandle& operator=(const DBHandle&) = delete;

  // Runs one statement: without arguments as plain text, with arguments prepared and bound.
  // Failures carry the codes of Task (conn.h); kDeadlineExceeded also when no connection came
  // free in time, kResourceExhausted when the queue is full.
  void Exec(std::string sql, std::vector<Json> args, RowForm form, size_t maxBytes,
            absl::Time deadline, Done done);
  // Takes a connection (opening one if needed) and pings the server over it.
  void Ping(absl::Time deadline, std::function<void(absl::Status)> done);

  // The service is stopping: queued statements fail, running ones are cut short (both with
  // "cancelled: the service is stopping"), and so does every later one.
  void Cancel();
  // Fails the queued work and closes the idle connections; connections in use close when their
  // statement ends. Later calls fail with "database is closed".
  void Close();

  // What the pool connects with (as the registry said when it was made).
  const ConnParams& params() const { return params_; }

  // For the metrics: a consistent snapshot, taken under the lock.
  struct Stats {
    int Open = 0;  // idle, in use, or being opened
    int Idle = 0;
    int Waiting = 0;     // statements queued for a connection now
    uint64_t Waits = 0;  // statements that had to queue, since the pool was made
  };
  Stats stats();
  int openCount();
  int idleCount();

  // ConnOwner, on the connection's loop.
  void Opened(Conn* conn, absl::Status status) override;
  void Finished(Conn* conn, Task* task) override;

 private:
  struct Stmt;
  void submit(Stmt* s);
  void runOn(Conn* conn, Stmt* s);
  // Moves `conn` (taken, on its own loop's thread) to the loop of `s` and runs `s` there.
  void moveAndRun(Conn* conn, Stmt* s);
  // Whether `conn`'s loop holds more of the pool's connections than `to` by more than one.
  bool crowdedLocked(const Conn* conn, const protocol::EventLoop* to) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void openFor(Stmt* s);
  // Hands `s` its outcome on its own loop, and frees it there.
  void deliver(Stmt* s, absl::StatusOr<QueryResult> result);
  // One open connection less: the first in line, if any, opens one in its place (returned,
  // to be opened outside the lock).
  Stmt* dropSlotLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void lingered(Conn* conn);
  // Cuts the connection's task short, on whichever loop it is now.
  void abortOn(Conn* conn);
  void stopOnServer(unsigned long serverThread);
  absl::Status closedError() const;

  const ConnParams params_;
  const std::string app_;
  absl::Mutex mu_;
  std::vector<Conn*> idle_ ABSL_GUARDED_BY(mu_);  // the most recently used last
  std::vector<Conn*> all_ ABSL_GUARDED_BY(mu_);   // every connection open or being opened
  std::deque<Stmt*> queue_ ABSL_GUARDED_BY(mu_);  // first come, first served
  int open_ ABSL_GUARDED_BY(mu_) = 0;             // idle, in use, or being opened
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace trevik::db
