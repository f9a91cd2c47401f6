/*
 * Turns login, logout and action events into records for the logs service. The specific methods
 * shape the data and hand it to Log, which adds the common fields and queues the request on a
 * protocol::Reporter. logs_ and reports_ are either both set or both null, so a logger without a
 * logs service accepts events and drops them.
 */
#include "internal/users/audit.h"

#include "internal/base/time_format.h"

namespace trevik::users {

AuditLogger::AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID,
                         const base::Clock& clock)
    : AuditLogger(std::move(logs), std::move(appID), clock, Limits()) {}

AuditLogger::AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID,
                         const base::Clock& clock, Limits limits)
    : logs_(std::move(logs)), appID_(std::move(appID)), clock_(clock) {
  if (logs_ != nullptr) {
    reports_ = std::make_unique<protocol::Reporter>(
        "audit", protocol::Reporter::Limits{
                     .Workers = limits.Workers,
                     .MaxQueued = limits.MaxQueued,
                     .DropWarning = "[admin] audit queue full: dropping audit records until the "
                                    "logs service catches up"});
  }
}

AuditLogger::~AuditLogger() { Stop(absl::Seconds(1)); }

bool AuditLogger::Stop(absl::Duration grace) {
  // Without a reporter there is nothing to wait for, which counts as a complete stop.
  return reports_ == nullptr || reports_->Stop(grace);
}

void AuditLogger::Log(const AuditEvent& event, const std::string& username, protocol::Json data) {
  if (logs_ == nullptr) return;
  // An array or a plain text would make the keyed assignments below throw, so it is replaced and
  // its content lost.
  if (!data.is_object()) data = protocol::Json::object();
  // Written after the caller's fields, so a username, event or timestamp already in data is
  // overwritten.
  data["username"] = username;
  data["event"] = event;
  data["timestamp"] = base::FormatRFC3339(clock_.Now(), absl::LocalTimeZone());
  // The answer and any failure are ignored: audit delivery never fails visibly.
  reports_->Send(logs_, protocol::LogEventRequest(appID_, "audit_" + event, std::move(data)));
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
  // details is nested, so its keys cannot collide with the common fields. The app_id here comes
  // from the caller, while the request itself is made with appID_.
  protocol::Json data = {{"action", action}, {"app_id", appID}, {"details", std::move(details)}};
  Log(kActionPerformed, username, std::move(data));
}

}  // namespace trevik::users
