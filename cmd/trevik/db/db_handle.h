// One app's pool of MariaDB connections (Connector/C has none of its own).
//
// At most kMaxOpen connections are open at once and at most kMaxIdle kept idle. A request that
// finds all of them busy queues its statement; a thread that finishes with a connection runs
// up to kMaxRunsForOthers queued statements on it before passing it to the next in line, so a
// connection does not sit idle while a waiting thread wakes up. It runs only statements due no
// later than its own answer (a statement ends by its deadline at the latest): one due later is
// handed its connection instead, so work done for others never holds an answer past its
// request's deadline. Queued work is taken first come, first served, and counts as queued for
// base::SpinSlot: nothing spins while it waits.
//
// A connection that reports a client-side error (server gone, lost connection, time-out,
// broken protocol) is dropped rather than reused, and an idle one that the server closed
// meanwhile is noticed before reuse, so the handle heals by itself once the database is back.
// Statements with arguments are prepared on the server; each connection keeps its prepared
// statements for reuse.
//
// Every call is bounded by its base::Context: the wait for a connection and the database's
// answers by the deadline, and a stop request cuts statements in progress short. A statement
// that runs out of time is also stopped on the server (KILL QUERY), which would otherwise run
// it on, beyond the connection limit, while its connection is replaced. Safe for
// concurrent use; no lock is held while talking to the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/trevik/db/conn.h"
#include "internal/base/context.h"

namespace trevik::db {

class DBHandle : public std::enable_shared_from_this<DBHandle> {
 public:
  static constexpr int kMaxOpen = 10;
  static constexpr int kMaxIdle = 5;
  static constexpr int kMaxRunsForOthers = 4;
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  // How long stopping a timed-out statement on the server may take (a free connection and the
  // KILL QUERY on it).
  static constexpr absl::Duration kStopTimeout = absl::Seconds(2);

  explicit DBHandle(ConnParams params);
  ~DBHandle();
  DBHandle(const DBHandle&) = delete;
  DBHandle& operator=(const DBHandle&) = delete;

  // Takes a connection (opening one if needed) and pings the server over it.
  absl::Status Ping(const base::Context& ctx);

  // Runs one statement (see Conn::Exec). Without arguments it is sent as plain text; with
  // arguments it is prepared on the server and executed with them bound. Failures carry the
  // codes of Conn::Exec, and kDeadlineExceeded when no connection came free in time.
  absl::StatusOr<QueryResult> Exec(const base::Context& ctx, const std::string& sql,
                                   const std::vector<Json>& args = {},
                                   RowForm form = RowForm::kObjects, size_t maxBytes = kNoLimit);

  // Closes the idle connections and fails the queued work; connections in use are closed when
  // they come back. Later calls fail with "database is closed".
  void Close();

  // What the handle connects with (as the registry said when it was made).
  const ConnParams& params() const { return params_; }

  // For the metrics: a consistent snapshot, taken under the lock.
  struct Stats {
    int open = 0;  // idle, in use, or being opened
    int idle = 0;
    int waiting = 0;     // requests queued for a connection now
    uint64_t waits = 0;  // requests that had to queue, since the handle was made
  };
  Stats stats();

  // For tests and benchmarks: connections currently open (idle or in use) and idle.
  int openCount();
  int idleCount();

 private:
  struct Job;
  absl::StatusOr<QueryResult> submit(Job& job);
  // Runs the job on `conn`, cutting it short when the job's stop is requested.
  static void runOn(Conn& conn, Job& job);
  // Back from `own`, the job run on it: runs queued jobs on it (those due no later than own's
  // answer), then passes it on, keeps it idle or closes it.
  void finish(std::unique_ptr<Conn> conn, const Job& own);
  // Stops, on the server, the statement that ran out of time on a dropped connection: a
  // KILL QUERY through this handle, from a small shared group of workers (at most a few at
  // once, each within kStopTimeout; beyond those the statement is left to end by itself).
  // Only for handles owned by a shared_ptr.
  void stopOnServer(unsigned long serverThread);
  // One open connection less: the first in line, if any, may open one in its place.
  void dropSlotLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status closedError() const;

  const ConnParams params_;
  absl::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  std::deque<Job*> waiting_ ABSL_GUARDED_BY(mu_);  // first come, first served
  int open_ ABSL_GUARDED_BY(mu_) = 0;  // idle, in use, being opened, or granted to a job
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace trevik::db
