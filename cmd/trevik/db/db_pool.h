// The per-app database handles of trevik-db (see db_handle.h for one app's handle).
//
// A DBPool maps app identifiers to handles, creating a handle (connect and ping) on first use.
// The dial runs without the map's lock: the first request for an app starts one attempt, later
// requests for the same app join it (each waiting no longer than its own deadline), and
// requests for other apps are never delayed by it. A failed attempt is not remembered: the
// next request tries again. Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>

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

 private:
  // A first connection being made for one app; the requests that join it read its outcome.
  struct Attempt {
    bool done = false;
    absl::Status status;
  };
  static bool attemptSettled(std::pair<const Attempt*, const base::Context*>* a);

  const std::shared_ptr<const config::Registry> registry_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<DBHandle>> pools_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Attempt>> attempts_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<DBPool> NewDBPool(std::shared_ptr<const config::Registry> registry);

}  // namespace trevik::db
