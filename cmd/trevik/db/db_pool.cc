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

absl::StatusOr<std::unique_ptr<Conn>> DBHandle::acquire() {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return absl::FailedPreconditionError("database is closed");
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->StillOpen()) {
        lock.unlock();
        stale.clear();
        return c;
      }
      --open_;
      stale.push_back(std::move(c));
    }
    if (open_ < kMaxOpen) {
      ++open_;
      lock.unlock();
      stale.clear();
      auto c = Conn::Open(params_);
      if (!c.ok()) {
        lock.lock();
        --open_;
        freed_.notify_one();  // the slot is free again for a waiter
      }
      return c;
    }
    ++waiting_;
    freed_.wait(lock);
    --waiting_;
  }
}

void DBHandle::release(std::unique_ptr<Conn> conn, bool broken) {
  std::unique_lock lock(mu_);
  // A waiter takes the connection at once, so under load connections are handed on rather
  // than closed and reopened; without waiters at most kMaxIdle stay.
  if (broken || closed_ || (waiting_ == 0 && idle_.size() >= kMaxIdle)) {
    --open_;
    freed_.notify_one();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back(std::move(conn));
  freed_.notify_one();
}

absl::Status DBHandle::Ping() {
  auto c = acquire();
  if (!c.ok()) return c.status();
  Lease lease(this, std::move(*c));
  return lease->Ping();
}

absl::StatusOr<QueryResult> DBHandle::Exec(const std::string& sql, const std::vector<Json>& args) {
  auto c = acquire();
  if (!c.ok()) return c.status();
  Lease lease(this, std::move(*c));
  return lease->Exec(sql, args);
}

void DBHandle::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    freed_.notify_all();
  }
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

DBPool::DBPool(std::shared_ptr<const config::Registry> registry)
    : registry_(std::move(registry)) {}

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
