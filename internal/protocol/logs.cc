/*
 * Turns events and errors into requests and sends them in the background. LogEvent and LogError
 * build a request and pass it with the pool to Send on the shared reporter, which wraps both in a
 * task; a worker later makes the call and discards its outcome. Senders share the inBurst_ flag,
 * which limits warnings about dropped reports.
 */
#include "internal/protocol/logs.h"

#include "absl/time/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"

namespace trevik::protocol {

// tasks_ is built from limits_, which works because limits_ is declared first in the class;
// swapping the members would read it before it is initialised.
Reporter::Reporter(std::string name, Limits limits)
    : limits_(std::move(limits)), tasks_(std::move(name), limits_.Workers, limits_.MaxQueued) {}

Reporter::~Reporter() { Stop(absl::Seconds(1)); }

bool Reporter::Send(std::shared_ptr<Pool> logs, Request req) {
  if (logs == nullptr) return true;
  // The task owns its share of the pool and its own request, so both outlive the caller's use of
  // them.
  const bool queued =
      tasks_.TrySubmit([logs = std::move(logs), req = std::move(req)](std::stop_token stop) {
        // Lost without a message when the service is away. The exchange is bounded by the
        // request's own time limit (Client::Call applies it) and cut short at Stop.
        (void)logs->Call(base::Context::WithDeadline(absl::InfiniteFuture(), stop), req);
      });
  if (queued) {
    // Waiting for half the limit, 512 of 1024, keeps a queue hovering near full from starting a
    // new burst with every freed slot.
    if (inBurst_.load() && tasks_.queued() <= limits_.MaxQueued / 2) inBurst_.store(false);
    return true;
  }
  // exchange returns the previous value, so when several threads drop reports at once, only the
  // one that set the flag logs.
  if (!inBurst_.exchange(true) && !limits_.DropWarning.empty()) {
    TLOG("{}", limits_.DropWarning);
  }
  return false;
}

bool Reporter::Wait(absl::Duration limit) {
  const absl::Time end = absl::Now() + limit;
  // Reports queued by other threads during the wait count too, so steady traffic can use up the
  // whole limit.
  while (tasks_.queued() > 0 || tasks_.running() > 0) {
    if (absl::Now() >= end) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

Reporter& Reports() {
  static auto* reporter = new Reporter("logs", Reporter::Limits());
  return *reporter;
}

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
  // Returning here avoids building the request and creating the shared reporter when there is no
  // pool.
  if (!pool) return;
  Reports().Send(std::move(pool), LogEventRequest(appID, eventType, std::move(data)));
}

void LogError(std::shared_ptr<Pool> pool, std::string appID, std::string message, Json context) {
  if (!pool) return;
  Reports().Send(std::move(pool), LogErrorRequest(appID, message, std::move(context)));
}

}  // namespace trevik::protocol
