#include "internal/users/audit.h"

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/protocol/logs.h"

namespace trevik::users {

AuditLogger::AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID,
                         const base::Clock& clock)
    : AuditLogger(std::move(logs), std::move(appID), clock, Limits()) {}

AuditLogger::AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID,
                         const base::Clock& clock, Limits limits)
    : logs_(std::move(logs)),
      appID_(std::move(appID)),
      clock_(clock),
      maxQueued_(limits.maxQueued) {
  if (logs_ != nullptr) {
    tasks_ = std::make_unique<base::TaskGroup>("audit", limits.workers, limits.maxQueued);
  }
}

AuditLogger::~AuditLogger() { Stop(absl::Seconds(1)); }

bool AuditLogger::Stop(absl::Duration grace) { return tasks_ == nullptr || tasks_->Stop(grace); }

void AuditLogger::Log(const AuditEvent& event, const std::string& username, protocol::Json data) {
  if (logs_ == nullptr) return;
  if (!data.is_object()) data = protocol::Json::object();
  data["username"] = username;
  data["event"] = event;
  data["timestamp"] = base::FormatRFC3339(clock_.Now(), absl::LocalTimeZone());
  protocol::Request req = protocol::LogEventRequest(appID_, "audit_" + event, std::move(data));
  // The answer and any failure are ignored: audit delivery never fails visibly.
  // Bounded by the request's own time limit, and cut short when the logger stops.
  bool queued = tasks_->TrySubmit([logs = logs_, req = std::move(req)](std::stop_token stop) {
    (void)logs->Call(base::Context::WithTimeout(absl::Milliseconds(req.TimeoutMs), stop), req);
  });
  if (queued) {
    // A burst ends once the queue has room again, not at the first slot a worker frees, so a
    // steady flood gives one warning rather than one per slot.
    if (inBurst_.load() && tasks_->queued() <= maxQueued_ / 2) inBurst_.store(false);
    return;
  }
  dropped_.fetch_add(1);
  if (!inBurst_.exchange(true)) {
    TLOG("[admin] audit queue full: dropping audit records until the logs service catches up");
  }
}

void AuditLogger::LogLogin(bool success, const std::string& username, const std::string& ip,
                           const std::string& userAgent, const std::string& reason) {
  protocol::Json data = {{"ip", ip}, {"user_agent", userAgent}};
  if (!reason.empty()) data["reason"] = reason;
  Log(success ? kLoginSuccess : kLoginFailed, username, std::move(data));
}

void AuditLogger::LogLogout(const std::string& username, const std::string& ip) {
  Log(kLogout, username, protocol::Json{{"ip", ip}});
}

void AuditLogger::LogAction(const std::string& username, const std::string& action,
                            const std::string& appID, protocol::Json details) {
  protocol::Json data = {{"action", action}, {"app_id", appID}, {"details", std::move(details)}};
  Log(kActionPerformed, username, std::move(data));
}

}  // namespace trevik::users
