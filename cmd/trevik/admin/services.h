// The console's clients of the other services: one pool per service, each absent (null)
// when its socket option is empty. Pools are safe for concurrent use; ServicePool itself is
// set up at start-up and never changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/protocol/client.h"

namespace trevik::admin {

// Connections kept idle per service.
inline constexpr size_t kServicePoolSize = 2;

struct ServiceStatus {
  std::string Name;
  bool Available = false;
  int64_t LatencyMs = 0;  // whole milliseconds waited, also when the call failed
};

struct ServicePool {
  std::shared_ptr<protocol::Pool> DB;
  std::shared_ptr<protocol::Pool> Logs;
  std::shared_ptr<protocol::Pool> Cron;

  // One health call per configured service, one after the other, in the order trevik-db,
  // trevik-logs, trevik-cron (each bounded by the request's 5 s). Stopping `stop` ends a
  // wait early.
  std::vector<ServiceStatus> HealthCheck(std::stop_token stop = {}) const;
  static ServiceStatus checkService(const std::string& name, protocol::Pool& pool,
                                    std::stop_token stop = {});
  // The job objects of the cron service's list action: none without a cron pool, and none
  // when the answer is not a success holding a list under "jobs" (null included). A failed
  // call is the error.
  absl::StatusOr<std::vector<protocol::Json>> GetCronJobs(std::stop_token stop = {}) const;
};

// Pools for the non-empty socket paths; no connection is attempted here.
ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket);

}  // namespace trevik::admin
