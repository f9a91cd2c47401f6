// What every program sends to the outside logs service. log_event and log_error are
// fire-and-forget: each report runs in a background task of its own that owns the pool it
// uses, and its answer or failure is ignored. A null pool sends nothing.
#pragma once

#include <memory>
#include <string>

#include "internal/protocol/client.h"

namespace trevik::protocol {

// Builds the requests (exposed so tests can check their shape).
Request LogEventRequest(const std::string& appID, const std::string& eventType, Json data);
Request LogErrorRequest(const std::string& appID, const std::string& message, Json context);

void LogEvent(std::shared_ptr<Pool> pool, std::string appID, std::string eventType, Json data);
void LogError(std::shared_ptr<Pool> pool, std::string appID, std::string message, Json context);

// Sends a health request and waits for it: available when the answer's status is "success".
struct HealthResult {
  bool available = false;
  int64_t latencyMs = 0;
};
HealthResult CheckHealth(const std::shared_ptr<Pool>& pool);

// Waits until every background report started so far has finished (used at shutdown and by
// tests; reports never block the caller otherwise).
void WaitForReports();

}  // namespace trevik::protocol
