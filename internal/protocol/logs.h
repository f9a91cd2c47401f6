// What every program sends to the outside logs service. log_event and log_error are
// fire-and-forget: each report is queued for a small fixed set of background workers that
// send it through the given pool, and its answer or failure is ignored. The queue is bounded:
// when the logs service is slow or away and the queue is full, a report is dropped and
// counted (DroppedReports) instead of piling up threads or memory. A null pool sends nothing.
#pragma once

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/protocol/client.h"

namespace trevik::protocol {

// Reports waiting beyond the ones being sent; workers sending them.
inline constexpr size_t kMaxQueuedReports = 1024;
inline constexpr int kReportWorkers = 2;

// Builds the requests (exposed so tests can check their shape).
Request LogEventRequest(const std::string& appID, const std::string& eventType, Json data);
Request LogErrorRequest(const std::string& appID, const std::string& message, Json context);

void LogEvent(std::shared_ptr<Pool> pool, std::string appID, std::string eventType, Json data);
void LogError(std::shared_ptr<Pool> pool, std::string appID, std::string message, Json context);

// Reports dropped so far because the queue was full (or reporting had stopped).
int64_t DroppedReports();

// Sends a health request and waits for it: available when the answer's status is "success".
struct HealthResult {
  bool available = false;
  int64_t latencyMs = 0;
};
HealthResult CheckHealth(const std::shared_ptr<Pool>& pool);

// Waits until every report queued so far has been sent or has failed, for at most `limit`;
// false when some were still pending (tests; reports never block the caller otherwise).
bool WaitForReports(absl::Duration limit = absl::Seconds(30));

// At shutdown: stops taking reports, drops the queued ones and interrupts those being sent,
// waiting up to `grace` for them. Later reports are dropped.
bool StopReports(absl::Duration grace);

}  // namespace trevik::protocol
