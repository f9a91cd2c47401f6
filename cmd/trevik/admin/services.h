// The console's clients of the other services: one pool per service, each absent (null)
// when its socket option is empty. Pools are safe for concurrent use; ServicePool itself is
// set up at start-up and never changed afterwards.
//
// A service that accepts and never answers must not tie up the console. Health checks of one
// service share one call: a check while a call is in flight waits for that call's answer, and
// an answer is reused for kHealthReuse; the services are checked side by side (on a small task
// group of their own, one call per service at most), so a panel waits at most one call's 5 s.
// And at most kServiceWaiters request workers wait on services at a time: a panel asked for
// beyond that answers its error at once, so pages that need no service keep their workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/protocol/client.h"

namespace trevik::admin {

// Connections kept idle per service.
inline constexpr size_t kServicePoolSize = 2;
// Request workers that may wait on services at once (of the console's 64).
inline constexpr int kServiceWaiters = 16;
// How long a health answer stands for the service's health.
inline constexpr absl::Duration kHealthReuse = absl::Seconds(1);

class HealthChecks;  // the shared calls and their answers (services.cc)

// Counts the request workers waiting on services; Enter fails beyond the bound.
class ServiceWaits {
 public:
  explicit ServiceWaits(int max) : max_(max) {}
  bool Enter();
  void Leave();

 private:
  const int max_;
  absl::Mutex mu_;
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
};

struct ServiceStatus {
  std::string Name;
  bool Available = false;
  int64_t LatencyMs = 0;  // whole milliseconds waited, also when the call failed
};

struct ServicePool {
  std::shared_ptr<protocol::Pool> DB;
  std::shared_ptr<protocol::Pool> Logs;
  std::shared_ptr<protocol::Pool> Cron;
  std::shared_ptr<HealthChecks> Health;  // set by NewServicePool
  std::shared_ptr<ServiceWaits> Waits;   // set by NewServicePool

  // The health of every configured service, in the order trevik-db, trevik-logs,
  // trevik-cron: the calls side by side, shared with other checks in flight or answered
  // within kHealthReuse (each bounded by the request's 5 s). The end of `ctx` ends the wait
  // early. Every service unavailable, at once, when kServiceWaiters workers wait already.
  std::vector<ServiceStatus> HealthCheck(const base::Context& ctx) const;
  static ServiceStatus checkService(const base::Context& ctx, const std::string& name,
                                    protocol::Pool& pool);
  // The job objects of the cron service's list action: none without a cron pool, and none
  // when the answer is not a success holding a list under "jobs" (null included). A failed
  // call is the error, and so (ResourceExhausted) is a call not made because
  // kServiceWaiters workers wait already.
  absl::StatusOr<std::vector<protocol::Json>> GetCronJobs(const base::Context& ctx) const;
  // The execution objects of the cron service's status action for `appID`/`job` (empty: any),
  // newest first, at most `limit`. None without a cron pool. A failed call, or an answer that
  // is not a success, is the error; ResourceExhausted at once when kServiceWaiters workers wait
  // already (as for the two calls below).
  absl::StatusOr<std::vector<protocol::Json>> GetCronHistory(const base::Context& ctx,
                                                             const std::string& appID,
                                                             const std::string& job,
                                                             int limit) const;
  // Starts a run of the job now (the cron service's trigger action). The service's refusal
  // ("job not found: x") is a FailedPrecondition error with its text; no cron pool is
  // Unavailable "cron service not configured".
  absl::Status TriggerCronJob(const base::Context& ctx, const std::string& appID,
                              const std::string& job) const;
};

// Pools for the non-empty socket paths; no connection is attempted here.
ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket);

}  // namespace trevik::admin
