/*
 * Sends event and error reports to the logs service in the background, and checks its health in
 * the foreground. A report is built as a request and handed to one process-wide task group, whose
 * workers call the service through the caller's pool. Waiting, stopping and the drop count act on
 * that same group, so they cover the reports of every pool.
 */
#include "internal/protocol/logs.h"

#include "absl/time/clock.h"
#include "internal/base/task_group.h"

namespace trevik::protocol {
namespace {

base::TaskGroup& reports() {
  // Never destroyed: a report may still be finishing while the process exits.
  static auto* group = new base::TaskGroup("logs", kReportWorkers, kMaxQueuedReports);
  return *group;
}

// The task owns the pool reference and the request, so the caller may let go of both at once. A
// refused submission is ignored here and shows up only in DroppedReports.
void sendInBackground(std::shared_ptr<Pool> pool, Request req) {
  (void)reports().TrySubmit([pool = std::move(pool), req = std::move(req)](std::stop_token stop) {
    // Lost without a message when the service is away; bounded by the request's timeout and
    // cut short at shutdown.
    (void)pool->Call(base::Context::WithDeadline(absl::InfiniteFuture(), stop), req);
  });
}

}  // namespace

Request LogEventRequest(const std::string& appID, const std::string& eventType, Json data) {
  return NewRequest("log_event",
                    Json{{"app_id", appID}, {"event_type", eventType}, {"data", std::move(data)}});
}

Request LogErrorRequest(const std::string& appID, const std::string& message, Json context) {
  return NewRequest("log_error", Json{{"app_id", appID},
                                      {"level", "error"},
                                      {"message", message},
                                      {"context", std::move(context)}});
}

void LogEvent(std::shared_ptr<Pool> pool, std::string appID, std::string eventType, Json data) {
  if (!pool) return;
  sendInBackground(std::move(pool), LogEventRequest(appID, eventType, std::move(data)));
}

void LogError(std::shared_ptr<Pool> pool, std::string appID, std::string message, Json context) {
  if (!pool) return;
  sendInBackground(std::move(pool), LogErrorRequest(appID, message, std::move(context)));
}

int64_t DroppedReports() { return reports().dropped(); }

HealthResult CheckHealth(const std::shared_ptr<Pool>& pool) {
  HealthResult h;
  if (!pool) return h;
  absl::Time start = absl::Now();
  // Blocks the caller and bypasses the report queue, so a full queue does not affect the check.
  auto resp = pool->Call({}, NewRequest("health"));
  // Taken before looking at the outcome: a failed call reports its latency too.
  h.latencyMs = absl::ToInt64Milliseconds(absl::Now() - start);
  h.available = resp.ok() && resp->Status == "success";
  return h;
}

bool WaitForReports(absl::Duration limit) {
  const absl::Time end = absl::Now() + limit;
  base::TaskGroup& r = reports();
  while (r.queued() > 0 || r.running() > 0) {
    // Checked only while something is pending, so an idle group gives true even with a zero limit.
    if (absl::Now() >= end) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

bool StopReports(absl::Duration grace) { return reports().Stop(grace); }

}  // namespace trevik::protocol
