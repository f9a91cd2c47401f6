#include "cmd/trevik/db/db_handle.h"

#include <algorithm>
#include <atomic>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/log.h"

namespace trevik::db {

// One statement (or ping) of a request. It lives on its home loop (the request's), which made
// it and frees it once its outcome is in; while queued it sits in queue_, and the connection that
// takes it from there runs it on its own loop. `state` is read and written under the pool's lock.
struct DBHandle::Stmt {
  enum State { kNew, kQueued, kTaken };
  Task task;
  protocol::EventLoop* home = nullptr;
  Done done;
  // Whether a time-out of this statement is to be stopped on the server (not for the KILL
  // QUERY itself, so that a hung server does not set off one kill after another).
  bool stopOnServer = true;
  State state = kNew;
  // While queued: its deadline, on the home loop.
  protocol::Timer queueTimer;
  // Keeps the pool alive while the statement is in it.
  std::shared_ptr<DBHandle> pool;
};

namespace {

std::atomic<int> stopping{0};

}  // namespace

DBHandle::DBHandle(ConnParams params, std::string app)
    : params_(std::move(params)), app_(std::move(app)) {}

// Only idle connections are left when the last holder lets go (a statement holds its pool).
DBHandle::~DBHandle() { Close(); }

absl::Status DBHandle::closedError() const {
  return absl::FailedPreconditionError("database is closed");
}

void DBHandle::Exec(std::string sql, std::vector<Json> args, RowForm form, size_t maxBytes,
                    absl::Time deadline, Done done) {
  auto* s = new Stmt();
  s->task.Tag = s;
  s->task.SQL = std::move(sql);
  s->task.Args = std::move(args);
  s->task.Form = form;
  s->task.MaxBytes = maxBytes;
  s->task.Deadline = deadline;
  s->done = std::move(done);
  submit(s);
}

void DBHandle::Ping(absl::Time deadline, std::function<void(absl::Status)> done) {
  auto* s = new Stmt();
  s->task.Tag = s;
  s->task.Ping = true;
  s->task.Deadline = deadline;
  s->done = [done = std::move(done)](absl::StatusOr<QueryResult> r) { done(r.status()); };
  submit(s);
}

void DBHandle::submit(Stmt* s) {
  s->home = protocol::EventLoop::Current();
  s->pool = shared_from_this();
  Conn* conn = nullptr;
  enum { kFail, kRun, kOpen, kQueued, kFull, kCancelled } what;
  {
    absl::MutexLock lock(&mu_);
    if (closed_) {
      what = kFail;
    } else if (cancelled_) {
      what = kCancelled;
    } else if (!idle_.empty()) {
      // One on this loop runs the statement without a hand-off; otherwise the most recently
      // used one.
      auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](Conn* c) { return c->loop() == s->home; });
      auto pos = it != idle_.rend() ? std::prev(it.base()) : std::prev(idle_.end());
      conn = *pos;
      idle_.erase(pos);
      what = kRun;
    } else if (open_ < kMaxOpen) {
      ++open_;
      what = kOpen;
    } else if (queue_.size() >= kMaxQueued) {
      what = kFull;
    } else {
      s->state = Stmt::kQueued;
      s->queueTimer.SetCallback([this, s] {
        {
          absl::MutexLock lock(&mu_);
          if (s->state != Stmt::kQueued) return;
          queue_.erase(std::find(queue_.begin(), queue_.end(), s));
          s->state = Stmt::kTaken;
        }
        deliver(s, absl::DeadlineExceededError("timed out waiting for a database connection"));
      });
      queue_.push_back(s);
      ++waits_;
      what = kQueued;
      // Armed under the lock: a connection on this same loop cannot take it before.
      s->home->Arm(&s->queueTimer, s->task.Deadline);
    }
  }
  switch (what) {
    case kFail:
      return deliver(s, closedError());
    case kCancelled:
      return deliver(s, absl::CancelledError("cancelled: the service is stopping"));
    case kFull:
      return deliver(s, absl::ResourceExhaustedError(
                            absl::StrCat("too many queued statements for app ", app_)));
    case kOpen:
      return openFor(s);
    case kQueued:
      return;
    case kRun:
      if (conn->loop() == s->home) return runOn(conn, s);
      // An idle connection of another loop moves here: this statement crosses there and back
      // once, the next ones from this loop find it at hand.
      return moveAndRun(conn, s);
  }
}

void DBHandle::moveAndRun(Conn* conn, Stmt* s) {
  // The connection's loop lets go of it first (after the round of events that may still name
  // it), then the statement's home loop takes it and runs the statement there.
  conn->loop()->Post([this, conn, s] {
    {
      absl::MutexLock lock(&mu_);
      conn->Leave(s->home);
    }
    s->home->Post([this, conn, s] {
      conn->Adopt();
      runOn(conn, s);
    });
  });
}

bool DBHandle::crowdedLocked(const Conn* conn, const protocol::EventLoop* to) const {
  if (conn->loop() == to) return false;
  int here = 0, there = 0;
  for (const Conn* c : all_) {
    if (c->loop() == conn->loop()) ++here;
    if (c->loop() == to) ++there;
  }
  return here > there + 1;
}

void DBHandle::runOn(Conn* conn, Stmt* s) {
  if (conn->Run(&s->task)) return;
  // Closed by the server while idle: open another in its place (the slot stays taken).
  {
    absl::MutexLock lock(&mu_);
    all_.erase(std::find(all_.begin(), all_.end(), conn));
  }
  conn->Close();
  openFor(s);
}

void DBHandle::openFor(Stmt* s) {
  Conn* conn = Conn::Open(protocol::EventLoop::Current(), params_, s->task.Deadline, this);
  conn->Opener = &s->task;
  absl::MutexLock lock(&mu_);
  all_.push_back(conn);
}

void DBHandle::Opened(Conn* conn, absl::Status status) {
  auto self = shared_from_this();
  Stmt* s = static_cast<Stmt*>(conn->Opener->Tag);
  conn->Opener = nullptr;
  Stmt* next = nullptr;
  bool run = false;
  {
    absl::MutexLock lock(&mu_);
    if (status.ok() && closed_) status = closedError();
    if (status.ok() && cancelled_)
      status = absl::CancelledError("cancelled: the service is stopping");
    if (status.ok()) {
      run = true;
    } else {
      all_.erase(std::find(all_.begin(), all_.end(), conn));
      next = dropSlotLocked();
    }
  }
  if (run) return runOn(conn, s);
  conn->Close();
  deliver(s, status);
  if (next != nullptr) openFor(next);
}

DBHandle::Stmt* DBHandle::dropSlotLocked() {
  if (!closed_ && !cancelled_ && !queue_.empty()) {
    // The slot passes on, open_ unchanged.
    Stmt* s = queue_.front();
    queue_.pop_front();
    s->state = Stmt::kTaken;
    return s;
  }
  --open_;
  return nullptr;
}

void DBHandle::Finished(Conn* conn, Task* task) {
  // The statement may hold the last reference to the pool, and it goes with the delivery.
  auto self = shared_from_this();
  Stmt* s = static_cast<Stmt*>(task->Tag);
  if (conn->stranded() && s->stopOnServer) stopOnServer(conn->serverThread());
  // The connection's fate first: a statement that the answer sets off on this loop (the next
  // of the same request, or of the same client) then finds it idle.
  Stmt* next = nullptr;
  enum { kNext, kMoveNext, kIdle, kClose, kOpenNext } fate;
  conn->IdleSince = absl::Now();
  {
    absl::MutexLock lock(&mu_);
    if (closed_ || cancelled_ || !conn->healthy()) {
      all_.erase(std::find(all_.begin(), all_.end(), conn));
      next = dropSlotLocked();
      fate = next != nullptr ? kOpenNext : kClose;
    } else if (!queue_.empty()) {
      next = queue_.front();
      queue_.pop_front();
      next->state = Stmt::kTaken;
      // Connections busy back to back never go idle, so nothing else would spread them: one
      // on a loop with more of them than the next statement's loop follows that statement.
      fate = crowdedLocked(conn, next->home) ? kMoveNext : kNext;
    } else {
      idle_.push_back(conn);
      fate = kIdle;
      if (idle_.size() > static_cast<size_t>(kMaxIdle)) {
        conn->idleTimer().SetCallback([w = weak_from_this(), conn] {
          if (auto self = w.lock()) self->lingered(conn);
        });
        conn->loop()->Arm(&conn->idleTimer(), conn->IdleSince + kLinger);
      }
    }
  }
  switch (fate) {
    case kNext:
      deliver(s, std::move(task->Result));
      return runOn(conn, next);
    case kMoveNext:
      deliver(s, std::move(task->Result));
      return moveAndRun(conn, next);
    case kIdle:
      return deliver(s, std::move(task->Result));
    case kClose:
      conn->Close();
      return deliver(s, std::move(task->Result));
    case kOpenNext:
      conn->Close();
      deliver(s, std::move(task->Result));
      return openFor(next);
  }
}

void DBHandle::lingered(Conn* conn) {
  {
    absl::MutexLock lock(&mu_);
    auto it = std::find(idle_.begin(), idle_.end(), conn);
    if (it == idle_.end()) return;
    // Back under the bound meanwhile: it stays, and lingers again if the pool grows.
    if (idle_.size() <= static_cast<size_t>(kMaxIdle)) return;
    idle_.erase(it);
    all_.erase(std::find(all_.begin(), all_.end(), conn));
    --open_;
  }
  conn->Close();
}

void DBHandle::deliver(Stmt* s, absl::StatusOr<QueryResult> result) {
  auto finish = [s](absl::StatusOr<QueryResult> r) {
    s->home->Cancel(&s->queueTimer);
    Done done = std::move(s->done);
    delete s;
    done(std::move(r));
  };
  if (s->home->InLoop()) {
    finish(std::move(result));
  } else {
    s->home->Post([finish, r = std::move(result)]() mutable { finish(std::move(r)); });
  }
}

void DBHandle::stopOnServer(unsigned long serverThread) {
  if (stopping.fetch_add(1) >= kMaxStopping) {
    stopping.fetch_sub(1);
    TLOG("[db] could not stop a timed-out statement on the server: too many stops under way");
    return;
  }
  auto* s = new Stmt();
  s->task.Tag = s;
  s->task.SQL = absl::StrCat("KILL QUERY ", serverThread);
  s->task.Form = RowForm::kObjects;
  s->task.MaxBytes = kNoLimit;
  s->task.Deadline = absl::Now() + kStopTimeout;
  s->stopOnServer = false;
  s->done = [](absl::StatusOr<QueryResult> r) {
    stopping.fetch_sub(1);
    // A statement that ended meanwhile took its server thread with it ("Unknown thread id");
    // a pool closed or a service stopping ends it anyway.
    if (!r.ok() && r.status().code() != absl::StatusCode::kFailedPrecondition &&
        r.status().code() != absl::StatusCode::kCancelled &&
        r.status().message().find("Unknown thread id") == std::string_view::npos) {
      TLOG("[db] could not stop a timed-out statement on the server: {}", r.status().message());
    }
  };
  submit(s);
}

void DBHandle::Cancel() {
  std::vector<Stmt*> queued;
  // Read under the lock: a connection is alive while it is in all_.
  std::vector<std::pair<Conn*, protocol::EventLoop*>> conns;
  {
    absl::MutexLock lock(&mu_);
    cancelled_ = true;
    queued.assign(queue_.begin(), queue_.end());
    for (Stmt* s : queued) s->state = Stmt::kTaken;
    queue_.clear();
    for (Conn* c : all_) conns.emplace_back(c, c->loop());
  }
  for (Stmt* s : queued) {
    // The pool outlives this: each statement holds it.
    deliver(s, absl::CancelledError("cancelled: the service is stopping"));
  }
  for (const auto& entry : conns) {
    auto* c = entry.first;
    auto* loop = entry.second;
    // A connection is only touched on its loop, where it may have closed meanwhile: look again.
    loop->Post([self = shared_from_this(), c] { self->abortOn(c); });
  }
}

void DBHandle::abortOn(Conn* c) {
  {
    absl::MutexLock lock(&mu_);
    if (std::find(all_.begin(), all_.end(), c) == all_.end()) return;
    // Moved to another loop meanwhile: it is aborted there.
    if (c->loop() != protocol::EventLoop::Current()) {
      c->loop()->Post([self = shared_from_this(), c] { self->abortOn(c); });
      return;
    }
  }
  c->Abort();
}

void DBHandle::Close() {
  std::vector<Stmt*> queued;
  std::vector<Conn*> idle;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    queued.assign(queue_.begin(), queue_.end());
    for (Stmt* s : queued) s->state = Stmt::kTaken;
    queue_.clear();
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    for (Conn* c : idle) all_.erase(std::find(all_.begin(), all_.end(), c));
  }
  for (Stmt* s : queued) deliver(s, closedError());
  // Each closes on its own loop.
  for (Conn* c : idle) c->loop()->Post([c] { c->Close(); });
}

DBHandle::Stats DBHandle::stats() {
  absl::MutexLock lock(&mu_);
  return Stats{open_, static_cast<int>(idle_.size()), static_cast<int>(queue_.size()), waits_};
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
