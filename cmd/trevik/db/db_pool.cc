#include "cmd/trevik/db/db_pool.h"

#include <utility>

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

DBPool::DBPool(std::shared_ptr<const config::Registry> registry) : registry_(std::move(registry)) {}

DBPool::~DBPool() = default;

bool DBPool::attemptSettled(std::pair<const Attempt*, const base::Context*>* a) {
  return a->first->done || a->second->StopRequested();
}

absl::StatusOr<std::shared_ptr<DBHandle>> DBPool::GetDB(const base::Context& ctx,
                                                        const std::string& app) {
  // Read before the settings: a reload that lands after this makes the handle about to be
  // dialled one not to keep.
  uint64_t generation = 0;
  {
    absl::ReaderMutexLock lock(&mu_);
    if (auto it = pools_.find(app); it != pools_.end()) return it->second;
    generation = generation_;
  }
  std::shared_ptr<const config::AppConfig> cfg = registry_->GetByApp(app);
  if (!cfg) return absl::NotFoundError("unknown app: " + app);

  std::shared_ptr<Attempt> attempt;
  {
    absl::MutexLock lock(&mu_);
    if (auto it = pools_.find(app); it != pools_.end()) return it->second;
    if (auto it = attempts_.find(app); it != attempts_.end()) {
      // Joins the attempt in progress rather than dialling a second time.
      std::shared_ptr<Attempt> joined = it->second;
      std::pair<const Attempt*, const base::Context*> arg(joined.get(), &ctx);
      mu_.AwaitWithDeadline(absl::Condition(&DBPool::attemptSettled, &arg), ctx.deadline());
      if (!joined->done) {
        if (ctx.StopRequested()) {
          return absl::CancelledError("ping db: cancelled: the service is stopping");
        }
        return absl::DeadlineExceededError("ping db: timed out waiting for the first connection");
      }
      if (!joined->status.ok()) return joined->status;
      return joined->handle;
    }
    attempt = std::make_shared<Attempt>();
    attempts_[app] = attempt;
  }

  auto handle = std::make_shared<DBHandle>(ParamsFor(cfg->Database));
  absl::Status s = handle->Ping(ctx);
  if (!s.ok()) {
    handle->Close();
    s = base::Wrap(s, "ping db");
  }
  absl::MutexLock lock(&mu_);
  attempt->done = true;
  attempt->status = s;
  if (s.ok()) attempt->handle = handle;
  attempts_.erase(app);
  if (!s.ok()) return s;
  // Made with settings a reload may have replaced meanwhile: good for the requests that
  // waited for it, not for keeping.
  if (generation != generation_) return handle;
  pools_[app] = handle;
  TLOG("[db] connected to database for app: {}", app);
  return handle;
}

void DBPool::Close() {
  std::map<std::string, std::shared_ptr<DBHandle>> pools;
  {
    absl::MutexLock lock(&mu_);
    pools = pools_;
  }
  // Closing says goodbye to each server: not under the lock.
  for (auto& [app, handle] : pools) {
    handle->Close();
    TLOG("[db] closed connection for app: {}", app);
  }
}

std::vector<std::string> DBPool::RegistryChanged() {
  std::vector<std::string> apps;
  // Released after the lock: the last holder of a handle closes its connections.
  std::vector<std::shared_ptr<DBHandle>> retired;
  absl::MutexLock lock(&mu_);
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
