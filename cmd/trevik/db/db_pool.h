// The per-app database pools of trevik-db (see db_handle.h for one app's pool).
//
// A DBPool maps app identifiers to pools, creating a pool (connect and ping) on first use. The
// first request for an app starts one attempt; later requests for the same app join it (each
// answered no later than its own deadline), and requests for other apps are never delayed by
// it. A failed attempt is not remembered: the next request tries again.
//
// Reload: after the registry has been reloaded, RegistryChanged lets go of the pools of apps
// that are gone or whose database settings changed. Requests that already hold such a pool
// finish on it (its queued statements still run); it closes when the last of them lets go, and
// the next request makes a fresh one. A first connection that was being made across a reload
// serves the requests that waited for it but is not kept.
//
// Thread-safety: WithDB on a loop thread of the service's LoopSet (its `done` runs on that
// loop); the rest from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "cmd/trevik/db/db_handle.h"
#include "internal/config/config.h"

namespace trevik::db {

ConnParams ParamsFor(const config::Database& db);

class DBPool {
 public:
  using Got = std::function<void(absl::StatusOr<std::shared_ptr<DBHandle>>)>;

  explicit DBPool(std::shared_ptr<const config::Registry> registry);
  ~DBPool();

  // The app's pool, created and pinged on first use; `done` may run before this returns.
  // Errors: "unknown app: <app>", "ping db: <cause>" (a time-out included).
  void WithDB(absl::Time deadline, const std::string& app, Got done);
  // The service is stopping: every pool cuts its statements short (DBHandle::Cancel).
  void Cancel();
  // Closes every cached pool, logging each.
  void Close();
  // Drops the pools whose app is unknown to the registry now or whose settings differ from
  // the registry's; returns those apps, sorted.
  std::vector<std::string> RegistryChanged();
  // The cached pools' figures by app (for the metrics).
  std::vector<std::pair<std::string, DBHandle::Stats>> Stats();

 private:
  struct Waiter;
  // A first connection being made for one app; the requests that join it wait in `waiters`.
  struct Attempt {
    std::shared_ptr<DBHandle> handle;
    std::vector<Waiter*> waiters;
  };
  void settle(const std::string& app, std::shared_ptr<Attempt> attempt, uint64_t generation,
              absl::Status status);

  const std::shared_ptr<const config::Registry> registry_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<DBHandle>> pools_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ ABSL_GUARDED_BY(mu_);
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // RegistryChanged calls so far
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
};

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry);

}  // namespace trevik::db
