#include "cmd/trevik/db/db_handle.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "internal/base/log.h"
#include "internal/base/spin.h"
#include "internal/base/task_group.h"

namespace trevik::db {

// One statement (or ping) of a request. While queued it belongs to the waiting request's
// stack; whoever takes it from the queue writes its outcome, under the handle's lock for
// `state` and `conn`.
struct DBHandle::Job {
  enum State {
    kQueued,   // in waiting_
    kRunning,  // taken by a thread that runs it on its connection
    kDone,     // result holds the outcome
    kGranted,  // handed a connection (or, with none, the right to open one): run it yourself
  };

  Job(const base::Context* c, const std::string* q, const std::vector<Json>* a, RowForm f, size_t m)
      : ctx(c), sql(q), args(a), form(f), maxBytes(m) {}

  const base::Context* ctx;
  const std::string* sql;  // nullptr for a ping
  const std::vector<Json>* args;
  RowForm form;
  size_t maxBytes;
  // Whether a time-out of this statement is to be stopped on the server (not for the KILL
  // QUERY itself, so that a hung server does not set off one kill after another).
  bool stopOnServer = true;

  State state = kQueued;
  std::unique_ptr<Conn> conn;
  absl::StatusOr<QueryResult> result = QueryResult{};

  // What the waiting request waits for (the stop request ends a wait still in the queue).
  static bool settled(Job* j) {
    return j->state == kDone || j->state == kGranted ||
           (j->state == kQueued && j->ctx->StopRequested());
  }
  static bool finished(Job* j) { return j->state != kRunning; }
};

namespace {

// Shared by every handle: a few kills at once are plenty, and beyond them more would only add
// load to a server already behind. Never destroyed, as handles may outlive static objects.
base::TaskGroup& stoppers() {
  static base::TaskGroup* group = new base::TaskGroup("db-stop", 2, 16);
  return *group;
}

}  // namespace

DBHandle::DBHandle(ConnParams params) : params_(std::move(params)) {}

DBHandle::~DBHandle() { Close(); }

absl::Status DBHandle::closedError() const {
  return absl::FailedPreconditionError("database is closed");
}

void DBHandle::runOn(Conn& conn, Job& job) {
  std::stop_callback abort(job.ctx->stop_token(), [&conn] { conn.Abort(); });
  if (job.sql == nullptr) {
    absl::Status s = conn.Ping(job.ctx->deadline());
    if (!s.ok()) job.result = s;
    return;
  }
  job.result = conn.Exec(*job.sql, *job.args, job.form, job.ctx->deadline(), job.maxBytes);
}

void DBHandle::dropSlotLocked() {
  if (!closed_ && !waiting_.empty()) {
    Job* j = waiting_.front();
    waiting_.pop_front();
    base::AddQueued(-1);
    j->conn = nullptr;
    j->state = Job::kGranted;  // the slot passes on, open_ unchanged
    return;
  }
  --open_;
}

absl::StatusOr<QueryResult> DBHandle::submit(Job& job) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool fromIdle = false;
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return closedError();
      if (!idle_.empty()) {
        conn = std::move(idle_.back());  // the most recently used one
        idle_.pop_back();
        fromIdle = true;
      } else if (open_ < kMaxOpen) {
        ++open_;
      } else {
        job.state = Job::kQueued;
        waiting_.push_back(&job);
        ++waits_;
        base::AddQueued(1);
        mu_.AwaitWithDeadline(absl::Condition(&Job::settled, &job), job.ctx->deadline());
        // A job already taken is bounded by its own deadline: wait for its outcome.
        mu_.Await(absl::Condition(&Job::finished, &job));
        if (job.state == Job::kQueued) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &job));
          base::AddQueued(-1);
          if (job.ctx->StopRequested()) {
            return absl::CancelledError("cancelled: the service is stopping");
          }
          return absl::DeadlineExceededError("timed out waiting for a database connection");
        }
        if (job.state == Job::kDone) return std::move(job.result);
        conn = std::move(job.conn);  // granted: a connection, or the right to open one
      }
    }
    if (fromIdle && !conn->StillOpen()) {
      conn.reset();  // closed outside the lock
      absl::MutexLock lock(&mu_);
      dropSlotLocked();
      continue;
    }
    if (!conn) {
      absl::StatusOr<std::unique_ptr<Conn>> opened =
          job.ctx->StopRequested() ? absl::CancelledError("cancelled: the service is stopping")
                                   : Conn::Open(params_, job.ctx->deadline());
      if (!opened.ok()) {
        absl::MutexLock lock(&mu_);
        dropSlotLocked();
        return opened.status();
      }
      conn = std::move(*opened);
    }
    runOn(*conn, job);
    finish(std::move(conn), job);
    return std::move(job.result);
  }
}

void DBHandle::finish(std::unique_ptr<Conn> conn, const Job& own) {
  const absl::Time answerBy = own.ctx->deadline();
  bool stopStranded = own.stopOnServer;
  Job* ran = nullptr;
  for (int runs = 0;; ++runs) {
    Job* next = nullptr;
    {
      absl::MutexLock lock(&mu_);
      if (ran != nullptr) ran->state = Job::kDone;
      if (closed_ || !conn->healthy()) {
        if (closed_) {
          --open_;
        } else {
          dropSlotLocked();
        }
      } else if (!waiting_.empty()) {
        next = waiting_.front();
        waiting_.pop_front();
        base::AddQueued(-1);
        // A statement run for another ends by that one's deadline at the latest; one that may
        // end after this thread's own answer is due is passed on instead.
        if (runs >= kMaxRunsForOthers || next->ctx->deadline() > answerBy) {
          // Passed on, so that this thread answers its own request.
          next->conn = std::move(conn);
          next->state = Job::kGranted;
          return;
        }
        next->state = Job::kRunning;
      } else if (idle_.size() < static_cast<size_t>(kMaxIdle)) {
        idle_.push_back(std::move(conn));
        return;
      } else {
        --open_;
      }
    }
    if (next == nullptr) {
      if (conn && conn->stranded() && stopStranded) stopOnServer(conn->serverThread());
      return;  // conn is closed here, outside the lock
    }
    runOn(*conn, *next);
    stopStranded = next->stopOnServer;
    ran = next;
  }
}

void DBHandle::stopOnServer(unsigned long serverThread) {
  std::weak_ptr<DBHandle> self = weak_from_this();
  if (self.expired()) return;
  stoppers().TrySubmit([self, serverThread](std::stop_token stop) {
    std::shared_ptr<DBHandle> handle = self.lock();
    if (!handle) return;
    const base::Context ctx = base::Context::WithTimeout(kStopTimeout, stop);
    const std::string sql = absl::StrCat("KILL QUERY ", serverThread);
    const std::vector<Json> noArgs;
    Job job(&ctx, &sql, &noArgs, RowForm::kObjects, kNoLimit);
    job.stopOnServer = false;
    absl::StatusOr<QueryResult> r = handle->submit(job);
    // A statement that ended meanwhile took its server thread with it ("Unknown thread id").
    if (!r.ok() && r.status() != handle->closedError() &&
        r.status().message().find("Unknown thread id") == std::string_view::npos) {
      TLOG("[db] could not stop a timed-out statement on the server: {}", r.status().message());
    }
  });
}

absl::Status DBHandle::Ping(const base::Context& ctx) {
  Job job(&ctx, nullptr, nullptr, RowForm::kObjects, kNoLimit);
  return submit(job).status();
}

absl::StatusOr<QueryResult> DBHandle::Exec(const base::Context& ctx, const std::string& sql,
                                           const std::vector<Json>& args, RowForm form,
                                           size_t maxBytes) {
  Job job(&ctx, &sql, &args, form, maxBytes);
  return submit(job);
}

void DBHandle::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    for (Job* j : waiting_) {
      j->result = closedError();
      j->state = Job::kDone;
    }
    base::AddQueued(-static_cast<int>(waiting_.size()));
    waiting_.clear();
  }
  // The idle connections close here, outside the lock.
}

DBHandle::Stats DBHandle::stats() {
  absl::MutexLock lock(&mu_);
  return Stats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiting_.size()), waits_};
}

int DBHandle::openCount() {
  absl::MutexLock lock(&mu_);
  return open_;
}

int DBHandle::idleCount() {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace trevik::db
