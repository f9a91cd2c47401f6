// The state and engine of trevik-cron: every app's cron.yaml as loaded at start-up, the
// scheduler that starts due jobs, the runs with their attempts and pauses, the in-memory
// history of attempts, and the job kinds (query-and-mail digests, HTTP calls, service calls).
//
// Thread-safety: one reader/writer lock `mu_` guards `configs_` (with the job records in them,
// of which only nextRun changes after Load), `executions_` and `historyDays_`. Load holds it
// exclusively before any other task exists; the scan holds it exclusively (it writes nextRun);
// addExecution and cleanHistory hold it exclusively for one append or one filtering pass;
// ListJobs, GetHistory and the look-ups of TriggerJob hold it shared. No run holds it while
// its job works or sleeps: a run works on its own copy of the job and of the app's settings.
// Runs of the same job may overlap; their number is not limited.
//
// Lifetime: the manager is owned through a shared_ptr; every run task keeps it alive until
// the run ends, so Stop and the end of main never destroy it under a running job.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/config/config.h"
#include "internal/cron/scheduler.h"
#include "internal/protocol/client.h"
#include "internal/protocol/message.h"

namespace trevik::cron {

using protocol::Json;

struct RetryConfig {
  int MaxAttempts = 0;
  std::string Delay;        // as written, after defaulting
  absl::Duration delayDur;  // resolved pause between two attempts
};

struct JobConfig {
  std::string Schedule;
  std::string Type;
  bool Enabled = false;
  std::string Query;
  std::string GroupBy;
  std::string Template;
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string Service;
  std::string Action;
  Json Params;  // object (text -> any) or null when absent

  // Not in the file: the parsed schedule (null for a disabled job) and the instant at which
  // the job is next due (ZeroTime() while it has none).
  std::shared_ptr<const cron::Schedule> schedule;
  absl::Time nextRun = ZeroTime();
};

struct CronConfig {
  std::string Timezone;
  RetryConfig Retry;
  int HistoryDays = 0;
  std::map<std::string, JobConfig> Jobs;
  absl::TimeZone location;  // resolved Timezone
};

// One attempt of one job; appended to the history when the attempt ends.
struct JobExecution {
  std::string JobName;
  std::string AppID;
  absl::Time StartTime;
  absl::Time EndTime;
  bool Success = false;
  int Attempt = 0;
  std::string Result;
  std::string Error;
};

// Where the manager gets its time from. Tests replace it so that no test waits for a
// 30-second tick or a 5-minute pause.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  // The pause between two attempts of a run.
  virtual void Sleep(absl::Duration d) = 0;
};
std::shared_ptr<Clock> RealClock();

struct ManagerOptions {
  std::shared_ptr<Clock> clock;                    // RealClock() when null
  absl::Duration tick = absl::Seconds(30);         // period of the scheduler loop
  absl::Duration httpTimeout = absl::Seconds(30);  // total limit of one http attempt
};

// The groups of a query_email result: key text and rows, in the order in which each key
// first arrived. A null group_by value forms a group of its own (isNull), distinct from any
// text, even the text "null".
struct RowGroup {
  std::string key;
  bool isNull = false;
  std::vector<Json> rows;
};
std::vector<RowGroup> groupRows(const Json& rows, const std::string& groupBy);

// The canonical form of a header name: first letter and every letter after a hyphen upper
// case, the others lower case. Names holding anything but token characters stay unchanged.
std::string CanonicalHeaderKey(const std::string& name);

// Initialises libcurl once for the process; call before threads start (runHTTP calls it too).
void InitHTTP();

class CronManager : public std::enable_shared_from_this<CronManager> {
 public:
  CronManager(std::shared_ptr<config::Registry> registry, std::string configDir,
              std::shared_ptr<protocol::Pool> dbPool, std::shared_ptr<protocol::Pool> smtpPool,
              std::shared_ptr<protocol::Pool> logsPool, ManagerOptions options = {});
  ~CronManager();
  CronManager(const CronManager&) = delete;
  CronManager& operator=(const CronManager&) = delete;

  // Loads every app's cron.yaml; problems of single apps and jobs become warnings in the
  // service log. Always succeeds.
  absl::Status Load();
  // Reads and checks one file; raises historyDays to the file's history_days.
  absl::StatusOr<CronConfig> loadCronConfig(const std::string& path);

  // Starts the scheduler loop (once); Stop fires the stop signal and waits for the loop,
  // not for runs in progress.
  void Start();
  void Stop();

  // The scan: starts every due job in a task of its own and computes its next run.
  void checkJobs();
  // One run: attempts, pauses and events. Blocks the calling task until the run ends.
  void executeJob(const std::string& appID, const std::string& jobName, const JobConfig& job,
                  const CronConfig& cfg);
  absl::StatusOr<std::string> runJob(const std::string& appID, const std::string& jobName,
                                     const JobConfig& job);
  void addExecution(JobExecution exec);
  void cleanHistory();
  void logEvent(const std::string& appID, const std::string& eventType, Json data);

  // Job summaries: objects with app_id, name, type, schedule, enabled, next_run.
  // Job summaries, keys in record order.
  std::vector<protocol::OrderedJson> ListJobs();
  // Newest first; empty appID / jobName place no restriction.
  std::vector<JobExecution> GetHistory(const std::string& appID, const std::string& jobName,
                                       int64_t limit);
  // Starts a run now, in the background; "app not found: ..." / "job not found: ...".
  absl::Status TriggerJob(const std::string& appID, const std::string& jobName);

  // The job kinds (one attempt each).
  absl::StatusOr<std::string> runQueryEmail(const std::string& appID, const JobConfig& job);
  absl::Status sendGroupEmail(const std::string& appID, const JobConfig& job,
                              const std::string& groupKey, const std::vector<Json>& rows);
  absl::StatusOr<std::string> runHTTP(const JobConfig& job);
  absl::StatusOr<std::string> runService(const std::string& appID, const JobConfig& job);

  int historyDays();
  // A copy of one app's configuration (for tests and diagnostics).
  std::optional<CronConfig> configFor(const std::string& appID);
  bool running();

 private:
  void run();
  // Starts executeJob in a detached task that keeps the manager alive.
  void startRun(std::string appID, std::string jobName, JobConfig job, CronConfig cfg);

  const std::shared_ptr<config::Registry> registry_;
  const std::string configDir_;
  const std::shared_ptr<protocol::Pool> dbPool_, smtpPool_, logsPool_;
  const std::shared_ptr<Clock> clock_;
  const absl::Duration tick_;
  const absl::Duration httpTimeout_;

  std::shared_mutex mu_;  // guards configs_, executions_, historyDays_
  std::map<std::string, CronConfig> configs_;
  std::vector<JobExecution> executions_;  // oldest first
  int historyDays_ = 7;

  // The one-shot stop signal of the loop.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread loop_;
};

}  // namespace trevik::cron
