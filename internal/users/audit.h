// Audit records of the console (logins, logouts, every state-changing action), reported to
// the logs service as log_event requests under the logger's app id.
//
// Delivery is fire-and-forget and never slows a request: records go through a protocol::Reporter
// of the logger's own (a bounded queue drained by a small fixed set of workers, each exchange
// bounded by the request's 5 s limit). When the logs service is slow or hangs and the queue is
// full, new records are dropped and counted, with one warning line per burst of drops (a burst
// ends when the queue is at most half full again). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/protocol/client.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/message.h"

namespace trevik::users {

using AuditEvent = std::string;
inline constexpr char kLoginSuccess[] = "login_success";
inline constexpr char kLoginFailed[] = "login_failed";
inline constexpr char kLogout[] = "logout";
inline constexpr char kActionPerformed[] = "action_performed";

class AuditLogger {
 public:
  struct Limits {
    int Workers = 2;
    size_t MaxQueued = 256;
  };

  // `logs` may be null (no logs socket configured): every call then does nothing. Sends hold
  // a reference to the pool, so one abandoned at Stop never outlives it.
  AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID,
              const base::Clock& clock = base::RealClock());
  AuditLogger(std::shared_ptr<protocol::Pool> logs, std::string appID, const base::Clock& clock,
              Limits limits);
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  // `data` (an object, or null for none) gets "username", "event" and "timestamp" set.
  void Log(const AuditEvent& event, const std::string& username,
           protocol::Json data = protocol::Json());
  void LogLogin(bool success, const std::string& username, const std::string& ip,
                const std::string& userAgent, const std::string& reason);
  void LogLogout(const std::string& username, const std::string& ip);
  // `details` null is sent as null.
  void LogAction(const std::string& username, const std::string& action, const std::string& appID,
                 protocol::Json details = protocol::Json());

  // Abandons the queued records, cuts the sends in progress short and waits up to `grace` for
  // them; true when they all ended.
  bool Stop(absl::Duration grace);

  // Records dropped because the queue was full (or the logger stopped).
  size_t dropped() const { return reports_ ? static_cast<size_t>(reports_->Dropped()) : 0; }
  // Records waiting for a worker.
  size_t queued() const { return reports_ ? reports_->Queued() : 0; }

 private:
  const std::shared_ptr<protocol::Pool> logs_;
  const std::string appID_;
  const base::Clock& clock_;
  std::unique_ptr<protocol::Reporter> reports_;  // null without a logs pool
};

}  // namespace trevik::users
