#include "cmd/trevik/db/db_pool.h"

#include "cmd/trevik/db/conn.h"
#include "internal/base/log.h"
#include "internal/base/status.h"

namespace trevik::db {

ConnParams ParamsFor(const config::Database& db) {
  ConnParams p;
  p.host = db.Host;
  p.port = db.Port == 0 ? 3306 : db.Port;
  p.user = db.User;
  p.password = db.Password();
  p.database = db.Name;
  return p;
}

// --- DBHandle ------------------------------------------------------------------------------

// A connection taken from the handle for one statement; given back (or dropped when it broke)
// when the lease ends.
class DBHandle::Lease {
 public:
  Lease(DBHandle* h, std::unique_ptr<Conn> c) : handle_(h), conn_(std::move(c)) {}
  ~Lease() {
    bool broken = !conn_->healthy();
    handle_->release(std::move(conn_), broken);
  }
  Conn* operator->() { return conn_.get(); }

 private:
  DBHandle* handle_;
  std::unique_ptr<Conn> conn_;
};

DBHandle::DBHandle(ConnParams params) : params_(std::move(params)) {}

DBHandle::~DBHandle() { Close(); }

// A request waiting for a connection. The releasing side hands it either a connection or the
// right to open one (its slot in open_ already counted), then wakes it; shared ownership lets
// the waker signal after dropping the handle's lock without outliving the waiter's stack.
struct DBHandle::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;          // guarded by mu
  std::unique_ptr<Conn> conn;  // set by the waker, under the handle's lock
  bool mayOpen = false;        // likewise
  bool closed = false;         // likewise
};

void DBHandle::wake(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(w->mu);
    w->ready = true;
  }
  w->cv.notify_one();
}

absl::StatusOr<std::unique_ptr<Conn>> DBHandle::acquire() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool mayOpen = false;
    {
      std::unique_lock lock(mu_);
      if (closed_) return absl::FailedPreconditionError("database is closed");
      if (!idle_.empty()) {
        conn = std::move(idle_.back());  // the most recently used one
        idle_.pop_back();
      } else if (open_ < kMaxOpen) {
        ++open_;
        mayOpen = true;
      } else {
        auto w = std::make_shared<Waiter>();
        waiters_.push_back(w);
        lock.unlock();
        {
          std::unique_lock wl(w->mu);
          w->cv.wait(wl, [&] { return w->ready; });
        }
        if (w->closed) return absl::FailedPreconditionError("database is closed");
        conn = std::move(w->conn);
        mayOpen = w->mayOpen;
      }
    }
    if (conn) {
      // Checked outside the lock: the check is a system call.
      if (conn->StillOpen()) return conn;
      conn.reset();
      dropSlot();
      continue;
    }
    if (mayOpen) {
      auto c = Conn::Open(params_);
      if (!c.ok()) dropSlot();
      return c;
    }
  }
}

// One open connection less: a waiter, if any, may open one in its place.
void DBHandle::dropSlot() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty() || closed_) {
      --open_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->mayOpen = true;  // the slot passes on, open_ unchanged
  }
  wake(w);
}

void DBHandle::release(std::unique_ptr<Conn> conn, bool broken) {
  if (broken) {
    conn.reset();
    dropSlot();
    return;
  }
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !waiters_.empty()) {
      // Handed straight to the longest waiter: under load connections are passed on rather
      // than closed and reopened.
      w = std::move(waiters_.front());
      waiters_.pop_front();
      w->conn = std::move(conn);
    } else if (!closed_ && idle_.size() < static_cast<size_t>(kMaxIdle)) {
      idle_.push_back(std::move(conn));
      return;
    } else {
      --open_;
    }
  }
  if (w) {
    wake(w);
    return;
  }
  conn.reset();  // closed outside the lock
}

absl::Status DBHandle::Ping() {
  auto c = acquire();
  if (!c.ok()) return c.status();
  Lease lease(this, std::move(*c));
  return lease->Ping();
}

absl::StatusOr<QueryResult> DBHandle::Exec(const std::string& sql, const std::vector<Json>& args,
                                           RowForm form) {
  auto c = acquire();
  if (!c.ok()) return c.status();
  Lease lease(this, std::move(*c));
  return lease->Exec(sql, args, form == RowForm::kText);
}

void DBHandle::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    waiters.swap(waiters_);
    for (auto& w : waiters) w->closed = true;
  }
  for (auto& w : waiters) wake(w);
}

int DBHandle::openCount() {
  std::lock_guard lock(mu_);
  return open_;
}

int DBHandle::idleCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// --- DBPool --------------------------------------------------------------------------------

DBPool::DBPool(std::shared_ptr<const config::Registry> registry) : registry_(std::move(registry)) {}

DBPool::~DBPool() = default;

absl::StatusOr<std::shared_ptr<DBHandle>> DBPool::GetDB(const std::string& app) {
  {
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(app); it != pools_.end()) return it->second;
  }
  // Held while the new handle connects: other first requests wait here instead of opening a
  // second handle for the same app.
  std::unique_lock lock(mu_);
  if (auto it = pools_.find(app); it != pools_.end()) return it->second;
  std::shared_ptr<const config::AppConfig> cfg = registry_->GetByApp(app);
  if (!cfg) return absl::NotFoundError("unknown app: " + app);
  auto handle = std::make_shared<DBHandle>(ParamsFor(cfg->Database));
  if (absl::Status s = handle->Ping(); !s.ok()) {
    handle->Close();
    return base::Wrap(s, "ping db");
  }
  pools_[app] = handle;
  TLOG("[db] connected to database for app: {}", app);
  return handle;
}

void DBPool::Close() {
  std::unique_lock lock(mu_);
  for (auto& [app, handle] : pools_) {
    handle->Close();
    TLOG("[db] closed connection for app: {}", app);
  }
}

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry) {
  return std::make_shared<DBPool>(std::move(registry));
}

}  // namespace trevik::db
