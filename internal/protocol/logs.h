// What every program sends to the outside logs service, through one kind of background
// reporter. A Reporter queues each report for a small fixed set of workers that send it
// through the given pool; its answer or failure is ignored, so reporting never slows the
// caller nor fails visibly. The queue is bounded: when the logs service is slow or away and
// the queue is full, a report is dropped and counted instead of piling up threads or memory,
// optionally with one warning line per burst of drops. A null pool sends nothing.
//
// Each program reports log_event and log_error through the process's reporter, Reports(), with
// the thin wrappers LogEvent and LogError; the console's audit records go through a reporter
// of their own (users::AuditLogger), so a flood of one kind cannot push out the other.
//
// Thread-safety: every function and Reporter method may be called from any thread, except
// Stop and the destructor, which must not be called from a report being sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/base/task_group.h"
#include "internal/protocol/client.h"

namespace trevik::protocol {

// Reports waiting beyond the ones being sent; workers sending them (the process's reporter).
inline constexpr size_t kMaxQueuedReports = 1024;
inline constexpr int kReportWorkers = 2;

class Reporter {
 public:
  struct Limits {
    int Workers = kReportWorkers;
    size_t MaxQueued = kMaxQueuedReports;
    // Logged at the first drop of a burst; a burst ends once the queue is at most half full
    // again, so a steady flood gives one line rather than one per report. Empty: drops are
    // only counted.
    std::string DropWarning;
  };

  // `name` names the workers in the thread list.
  Reporter(std::string name, Limits limits);
  // Stop(absl::Seconds(1)).
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Queues `req` to be sent through `logs`, each exchange bounded by the request's own time
  // limit and cut short at Stop. Nothing happens without a pool. False when it was dropped.
  bool Send(std::shared_ptr<Pool> logs, Request req);

  // Reports dropped so far because the queue was full, or abandoned or refused at Stop.
  int64_t Dropped() const { return tasks_.dropped(); }
  // Reports waiting for a worker.
  size_t Queued() const { return tasks_.queued(); }

  // Waits until every report queued so far has been sent or has failed, for at most `limit`;
  // false when some were still pending (tests; reports never block the caller otherwise).
  bool Wait(absl::Duration limit);

  // Stops taking reports, drops the queued ones and interrupts those being sent, waiting up to
  // `grace` for them; true when they all ended. Later reports are dropped.
  bool Stop(absl::Duration grace) { return tasks_.Stop(grace); }

 private:
  const Limits limits_;
  base::TaskGroup tasks_;
  std::atomic<bool> inBurst_{false};
};

// The process's reporter of log_event and log_error (kReportWorkers, kMaxQueuedReports, drops
// counted without a warning). Never destroyed: a report may still be finishing at exit.
Reporter& Reports();

// Builds the requests (exposed so tests can check their shape).
Request LogEventRequest(const std::string& appID, const std::string& eventType, Json data);
Request LogErrorRequest(const std::string& appID, const std::string& message, Json context);

// Through Reports().
void LogEvent(std::shared_ptr<Pool> pool, std::string appID, std::string eventType, Json data);
void LogError(std::shared_ptr<Pool> pool, std::string appID, std::string message, Json context);
inline int64_t DroppedReports() { return Reports().Dropped(); }
inline bool WaitForReports(absl::Duration limit = absl::Seconds(30)) {
  return Reports().Wait(limit);
}
inline bool StopReports(absl::Duration grace) { return Reports().Stop(grace); }

}  // namespace trevik::protocol
