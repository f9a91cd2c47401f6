#include "internal/protocol/logs.h"

#include <condition_variable>
#include <thread>

#include "absl/time/clock.h"

namespace trevik::protocol {
namespace {

// Counts the reports in flight so shutdown (and tests) can wait for them.
struct Reports {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;
};

Reports& reports() {
  // Never destroyed: a detached report may still finish while the process exits.
  static Reports* r = new Reports;
  return *r;
}

void sendInBackground(std::shared_ptr<Pool> pool, Request req) {
  if (!pool) return;
  Reports& r = reports();
  {
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  std::thread([pool = std::move(pool), req = std::move(req)] {
    (void)pool->Call({}, req);  // lost without a message when the service is away
    Reports& r = reports();
    std::lock_guard lock(r.mu);
    if (--r.running == 0) r.done.notify_all();
  }).detach();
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

HealthResult CheckHealth(const std::shared_ptr<Pool>& pool) {
  HealthResult h;
  if (!pool) return h;
  absl::Time start = absl::Now();
  auto resp = pool->Call({}, NewRequest("health"));
  h.latencyMs = absl::ToInt64Milliseconds(absl::Now() - start);
  h.available = resp.ok() && resp->Status == "success";
  return h;
}

void WaitForReports() {
  Reports& r = reports();
  std::unique_lock lock(r.mu);
  r.done.wait(lock, [&] { return r.running == 0; });
}

}  // namespace trevik::protocol
