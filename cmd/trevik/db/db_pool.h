// The per-app database handles of trevik-db (see db_handle.h for one app's handle).
//
// A DBPool maps app identifiers to handles, creating a handle (connect and ping) on first use.
// The dial runs without the map's lock: the first request for an app starts one attempt, later
// requests for the same app join it (each waiting no longer than its own deadline), and
// requests for other apps are never delayed by it. A failed attempt is not remembered: the
// next request tries again. Safe for concurrent use.
//
// Reload: after the registry has been reloaded, RegistryChanged lets go of the handles of apps
// that are gone or whose database settings changed. Requests that already hold such a handle
// finish on it (its queued statements still run); it closes when the last of them lets go, and
// the next request makes a fresh one. A first connection that was being made across a reload
// serves the requests that waited for it but is not kept.
#pragma once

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
  explicit DBPool(std::shared_ptr<const config::Registry> registry);
  ~DBPool();

  // The app's handle, created and pinged on first use. Errors: "unknown app: <app>",
  // "ping db: <cause>" (a time-out included).
  absl::StatusOr<std::shared_ptr<DBHandle>> GetDB(const base::Context& ctx, const std::string& app);
  // Closes every cached handle, logging each.
  void Close();
  // Drops the handles whose app is unknown to the registry now or whose settings differ from
  // the registry's; returns those apps, sorted.
  std::vector<std::string> RegistryChanged();
  // The cached handles' figures by app (for the metrics; each handle's lock is taken briefly,
  // the pool's only to copy the map).
  std::vector<std::pair<std::string, DBHandle::Stats>> Stats();

 private:
  // A first connection being made for one app; the requests that join it read its outcome.
  struct Attempt {
    bool done = false;
    absl::Status status;
    std::shared_ptr<DBHandle> handle;  // set when status is OK
  };
  static bool attemptSettled(std::pair<const Attempt*, const base::Context*>* a);

  const std::shared_ptr<const config::Registry> registry_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<DBHandle>> pools_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ ABSL_GUARDED_BY(mu_);
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // RegistryChanged calls so far
};

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry);

}  // namespace trevik::db
