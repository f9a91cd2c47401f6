/*
 * Hands each request the pool of its app: straight from pools_ when it is there, otherwise through
 * an attempt that dials once for everybody who asks meanwhile. WithDB starts or joins the attempt;
 * settle ends it, keeps the pool if it may be kept, and answers the waiters on their own loops.
 * mu_ guards both maps and the waiter lists, and whoever takes a waiter off its list must answer
 * and free it. Pools are pinged, cancelled and closed with mu_ released, because their callbacks
 * can come back into this class.
 */
#include "cmd/trevik/db/db_pool.h"

#include <algorithm>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/protocol/loop.h"

namespace trevik::db {

ConnParams ParamsFor(const config::Database& db) {
  ConnParams p;
  p.Host = db.Host;
  // Port 0 becomes 3306, MariaDB's usual port, so a reload that changes 0 to 3306 makes no
  // difference to RegistryChanged's comparison.
  p.Port = db.Port == 0 ? 3306 : db.Port;
  p.User = db.User;
  p.Password = db.Password();
  p.Database = db.Name;
  return p;
}

// A request waiting for the first connection of its app, on its own loop until its deadline.
struct DBPool::Waiter {
  protocol::EventLoop* home;
  Got done;
  protocol::Timer timer;
  // Lets the time-out reach the waiter list even after settle has taken the attempt out of
  // attempts_.
  std::shared_ptr<Attempt> attempt;
};

DBPool::DBPool(std::shared_ptr<const config::Registry> registry) : registry_(std::move(registry)) {}

DBPool::~DBPool() = default;

void DBPool::WithDB(absl::Time deadline, const std::string& app, Got done) {
  // Read before the settings: a reload that lands after this makes the pool about to be
  // dialled one not to keep.
  uint64_t generation = 0;
  std::shared_ptr<DBHandle> cached;
  {
    absl::ReaderMutexLock lock(&mu_);
    if (auto it = pools_.find(app); it != pools_.end()) cached = it->second;
    generation = generation_;
  }
  if (cached) return done(std::move(cached));
  // Asked only when no pool is cached: an app gone from the registry is still served from pools_
  // until RegistryChanged drops it.
  std::shared_ptr<const config::AppConfig> cfg = registry_->GetByApp(app);
  if (!cfg) return done(absl::NotFoundError("unknown app: " + app));

  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<DBHandle> found;
  {
    absl::MutexLock lock(&mu_);
    // Looked up again, since another loop may have finished the first connection between the two
    // locks.
    if (auto it = pools_.find(app); it != pools_.end()) {
      found = it->second;
    } else if (auto it = attempts_.find(app); it != attempts_.end()) {
      // Joins the attempt in progress rather than dialling a second time.
      auto* w = new Waiter{protocol::EventLoop::Current(), std::move(done), {}, it->second};
      it->second->waiters.push_back(w);
      w->timer.SetCallback([this, w] {
        {
          absl::MutexLock lock(&mu_);
          auto& ws = w->attempt->waiters;
          auto pos = std::find(ws.begin(), ws.end(), w);
          // settle has swapped the list out already: its answer, perhaps still on its way to this
          // loop, uses and frees w.
          if (pos == ws.end()) return;
          ws.erase(pos);
        }
        Got d = std::move(w->done);
        delete w;
        d(absl::DeadlineExceededError("ping db: timed out waiting for the first connection"));
      });
      // Armed before mu_ is released, so settle cannot get hold of a waiter whose timer is not set
      // yet.
      w->home->Arm(&w->timer, deadline);
      return;
    } else if (cancelled_) {
      return done(absl::CancelledError("ping db: cancelled: the service is stopping"));
    } else {
      attempt = std::make_shared<Attempt>();
      attempt->handle = std::make_shared<DBHandle>(ParamsFor(cfg->Database), app);
      attempts_[app] = attempt;
    }
  }
  if (found) return done(std::move(found));
  // Outside the lock: on a pool cancelled meanwhile the ping fails before Ping returns, and settle
  // then locks mu_, which is not reentrant.
  attempt->handle->Ping(deadline,
                        [this, app, attempt, generation, done = std::move(done)](absl::Status s) {
                          if (!s.ok()) s = base::Wrap(s, "ping db");
                          // Settled before `done` runs, so a WithDB made from inside `done` no
                          // longer meets this finished attempt.
                          settle(app, attempt, generation, s);
                          if (s.ok()) {
                            done(attempt->handle);
                          } else {
                            done(s);
                          }
                        });
}

void DBPool::settle(const std::string& app, std::shared_ptr<Attempt> attempt, uint64_t generation,
                    absl::Status status) {
  std::vector<Waiter*> waiters;
  {
    absl::MutexLock lock(&mu_);
    waiters.swap(attempt->waiters);
    attempts_.erase(app);
    if (status.ok()) {
      // Made with settings a reload may have replaced meanwhile: good for the requests that
      // waited for it, not for keeping.
      if (generation == generation_) {
        pools_[app] = attempt->handle;
        TLOG("[db] connected to database for app: {}", app);
      }
    }
  }
  if (!status.ok()) attempt->handle->Close();
  for (Waiter* w : waiters) {
    auto answer = [w, status, h = attempt->handle] {
      // Runs on the waiter's loop, as its timer does. The timer is cancelled before the Waiter
      // holding it is freed, and `done` is moved out because it is called after that.
      w->home->Cancel(&w->timer);
      Got d = std::move(w->done);
      delete w;
      if (status.ok()) {
        d(h);
      } else {
        d(status);
      }
    };
    if (w->home->InLoop()) {
      answer();
    } else {
      w->home->Post(answer);
    }
  }
}

void DBPool::Cancel() {
  std::vector<std::shared_ptr<DBHandle>> handles;
  {
    absl::MutexLock lock(&mu_);
    // Set under the lock that WithDB starts attempts under, so an attempt is either collected
    // below or refused.
    cancelled_ = true;
    for (auto& [app, h] : pools_) handles.push_back(h);
    for (auto& [app, a] : attempts_) handles.push_back(a->handle);
  }
  for (auto& h : handles) h->Cancel();
}

void DBPool::Close() {
  std::map<std::string, std::shared_ptr<DBHandle>> pools;
  {
    absl::MutexLock lock(&mu_);
    pools = pools_;
  }
  for (auto& [app, handle] : pools) {
    handle->Close();
    TLOG("[db] closed connection for app: {}", app);
  }
}

std::vector<std::string> DBPool::RegistryChanged() {
  std::vector<std::string> apps;
  // Released after the lock: the last holder of a pool closes its connections.
  std::vector<std::shared_ptr<DBHandle>> retired;
  absl::MutexLock lock(&mu_);
  // Raised even when no pool is dropped: an attempt under way may have read the old settings, and
  // attempts_ is not searched here.
  ++generation_;
  for (auto it = pools_.begin(); it != pools_.end();) {
    std::shared_ptr<const config::AppConfig> cfg = registry_->GetByApp(it->first);
    if (cfg && ParamsFor(cfg->Database) == it->second->params()) {
      ++it;
      continue;
    }
    apps.push_back(it->first);
    retired.push_back(std::move(it->second));
    it = pools_.erase(it);
  }
  return apps;
}

std::vector<std::pair<std::string, DBHandle::Stats>> DBPool::Stats() {
  std::map<std::string, std::shared_ptr<DBHandle>> pools;
  {
    absl::ReaderMutexLock lock(&mu_);
    // Copied so that each pool's own lock is taken without holding mu_; the figures agree within
    // one pool, not across pools.
    pools = pools_;
  }
  std::vector<std::pair<std::string, DBHandle::Stats>> out;
  for (auto& [app, handle] : pools) out.emplace_back(app, handle->stats());
  return out;
}

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry) {
  return std::make_shared<DBPool>(std::move(registry));
}

}  // namespace trevik::db
