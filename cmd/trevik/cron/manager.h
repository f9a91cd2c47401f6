// The state and engine of trevik-cron: every app's cron.yaml as loaded at start-up, the
// scheduler that starts due jobs, the runs with their attempts and pauses, and the in-memory
// history of attempts. What one attempt does is the JobRunner's (jobs.h).
//
// Runs. An attempt is a task of one task group with a fixed number of workers, so at most
// `MaxConcurrentRuns` attempts work at once whatever the number of due jobs. Runs that find no
// free worker wait in a line of their app, in the order in which they were started; a job has
// at most one run waiting to start, and a further start of it while that run waits is merged
// into it (so a line holds at most one entry per job, however long the peers hang). The pause
// between two attempts is a timer in a second task group (one worker, which only puts the run
// back in its app's line, ahead of runs that have not started yet): no thread sleeps through
// it. A start the task groups refuse waits in its line; a refused timer is offered again at
// the next tick.
//
// Fairness. One app's jobs must not hold every slot while another app's are due: a slot that
// frees goes to the apps with waiting runs in turn, and while other apps wait an app that
// holds its fair share (the slots divided among the apps with runs working or waiting) takes
// no more. An app with a run due within kSoon keeps one slot free for itself from the others,
// so that an app flooding the slots with attempts that hang cannot make it wait for one of them
// to end. Runs due at the same scan are all put in line before any is handed over.
//
// Locks. `mu_` guards the apps and the next-run instants; the scan reads them under the shared
// lock, computes the next runs and starts the runs with no lock held, and takes the exclusive
// lock only to store the new instants, so `list` and `status` never wait for a scan.
// `historyMu_` guards the history; `queueMu_` the waiting runs. No lock is held while a job
// works, and none of them is taken while another is held, except queueMu_ -> task group.
// `scanMu_` is held by a scan from start to end and by Reload while it swaps the apps (it is
// taken before the others). Load runs once before Start; Start and Stop belong to the owner;
// Reload, ListJobs, GetHistory and TriggerJob may be called from any thread at any time.
//
// History. One record per attempt, oldest first, bounded by age (the largest history_days of
// the loaded files, at least 7), by count per job (`MaxHistoryPerJob`, default 100) and in all
// (`MaxHistory`, default 100,000); the oldest records go first. Result and error texts longer
// than `MaxRecordText` bytes are cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/trevik/cron/jobs.h"
#include "internal/base/task_group.h"
#include "internal/config/config.h"
#include "internal/cron/cron_config.h"
#include "internal/protocol/message.h"

namespace trevik::cron_service {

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

struct ManagerOptions {
  const base::Clock* Clock = nullptr;              // base::RealClock() when null
  absl::Duration Tick = absl::Seconds(30);         // period of the scheduler loop
  absl::Duration HTTPTimeout = absl::Seconds(30);  // total limit of one http attempt
  int MaxConcurrentRuns = 32;
  size_t MaxHistoryPerJob = 100;
  size_t MaxHistory = 100000;
  size_t MaxRecordText = 16 * 1024;
  // Told of every attempt as it ends (the job, whether it succeeded, the time it took) and of
  // every run's end ("success", "exhausted", or "dropped" when a reload removed its job); for
  // the metrics. Either may be empty; called on the worker that ran the attempt.
  std::function<void(const cron::JobConfig&, bool, absl::Duration)> OnAttempt;
  std::function<void(const char*)> OnRunEnd;
};

class CronManager {
 public:
  CronManager(std::shared_ptr<config::Registry> registry, std::string configDir, Services services,
              ManagerOptions options = {});
  // Stops as Stop does, waiting up to 10 s for the attempts still working.
  ~CronManager();
  CronManager(const CronManager&) = delete;
  CronManager& operator=(const CronManager&) = delete;

  // Loads every app's cron.yaml; problems of single apps and jobs become warnings in the
  // service log. Always succeeds. Call once, before Start and before any request.
  absl::Status Load();
  // Reads every app's cron.yaml again (the apps of the registry as it is now), for SIGHUP.
  // History is kept, keyed by app and job. A job whose schedule, zone and enabled state are
  // unchanged keeps its planned run; a new or changed one is planned from now. Jobs and apps
  // that are gone leave the list, and their waiting runs and retries are dropped; an attempt
  // in progress ends on the definition it started with. An app whose file fails to load keeps
  // the jobs it had (warned). Callable from any thread, after Load.
  void Reload();

  // Starts the scheduler loop (once).
  void Start();
  // Ends the loop, refuses new runs, drops the waiting ones and asks the running attempts to
  // stop; waits for them up to `grace`. True when everything ended in time.
  bool Stop(absl::Duration grace = absl::Seconds(5));

  // Job summaries: objects with app_id, name, type, schedule, enabled, next_run in that order.
  std::vector<protocol::OrderedJson> ListJobs() const;
  // Newest first; empty appID / jobName place no restriction; a limit of 0 or less gives none.
  std::vector<JobExecution> GetHistory(const std::string& appID, const std::string& jobName,
                                       int64_t limit) const;
  // Starts a run now, in the background; "app not found: ..." / "job not found: ...".
  absl::Status TriggerJob(const std::string& appID, const std::string& jobName);

  // The most records `status` can ever return: larger limits mean the same.
  size_t historyCapacity() const { return options_.MaxHistory; }

 private:
  friend class CronManagerPeer;

  // One run: the job as loaded (kept alive by its app's configuration), the next attempt to
  // make and the last error.
  struct Run {
    std::string appID;
    std::string jobName;
    std::shared_ptr<const cron::CronConfig> app;
    const cron::JobConfig* job = nullptr;
    int attempt = 1;
    std::string lastError;
    uint64_t generation = 0;  // reloads_ when `app` was read
  };
  struct JobState {
    std::string name;
    const cron::JobConfig* job = nullptr;
    absl::Time nextRun = cron::ZeroTime();
  };
  struct AppState {
    std::shared_ptr<const cron::CronConfig> config;
    std::vector<JobState> jobs;  // in the order of config->Jobs
  };

  // The cron.yaml of every app of the registry, planned from now; apps without one are left
  // out, and those whose file fails to load are added to `failed` (when given) with a warning.
  std::map<std::string, AppState> readApps(std::set<std::string>* failed) const;
  static int historyDaysOf(const std::map<std::string, AppState>& apps);
  // Points the run at its job as loaded now; false when a reload removed it.
  bool refresh(Run& run) const;
  void loop();
  // The scan: starts every due job and computes its next run.
  void checkJobs();
  // Puts a first attempt in its app's line (merged into a waiting run of the same job); hands
  // waiting runs over unless `handOver` is false (the scan hands over once all are in line).
  void startRun(std::shared_ptr<Run> run, bool handOver = true);
  // Hands waiting runs to the task group while it accepts them; retries refused earlier get
  // their timer again.
  void pump();
  void pumpLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  // How many slots `appID` may hold now (see Fairness above).
  int shareLocked(const std::string& appID, absl::Time now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  // Puts `run` at the end of its app's waiting runs (or resumed ones) and the app in turn.
  void enqueueLocked(std::shared_ptr<Run> run, bool resumed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  // An attempt handed over earlier has ended: its slot is free.
  void releaseSlot(const std::string& appID);
  void attempt(std::stop_token stop, const std::shared_ptr<Run>& run);
  void scheduleRetry(std::shared_ptr<Run> run, absl::Time when);
  bool submitPauseLocked(absl::Time when, std::shared_ptr<Run> run)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  // A paused run whose timer fired: back in line.
  void resume(std::shared_ptr<Run> run);
  void addExecution(JobExecution exec);
  void cleanHistory();
  void logEvent(const std::string& appID, const std::string& eventType, Json data);
  int historyDays() const;
  std::optional<absl::Time> nextRunOf(const std::string& appID, const std::string& jobName) const;

  const std::shared_ptr<config::Registry> registry_;
  const std::string configDir_;
  const ManagerOptions options_;
  const base::Clock& clock_;
  const JobRunner runner_;

  // Held for a whole scan, and by Reload while it swaps the records: the scan keeps what it
  // read from apps_ across its unlocked search. Taken before the others.
  absl::Mutex scanMu_ ABSL_ACQUIRED_BEFORE(mu_, historyMu_, queueMu_);
  mutable absl::Mutex mu_;
  std::map<std::string, AppState> apps_ ABSL_GUARDED_BY(mu_);
  // Reloads so far; written under mu_ with the records it replaces, so a run whose generation
  // is the current one holds the current records.
  std::atomic<uint64_t> reloads_{0};

  mutable absl::Mutex historyMu_;
  // Oldest first, with each job's records (oldest first) pointing into it.
  std::list<JobExecution> executions_ ABSL_GUARDED_BY(historyMu_);
  std::map<std::pair<std::string, std::string>, std::deque<std::list<JobExecution>::iterator>>
      byJob_ ABSL_GUARDED_BY(historyMu_);
  int historyDays_ ABSL_GUARDED_BY(historyMu_) = 7;

  // One app's runs: those waiting for a slot, and how many slots it holds.
  struct Line {
    std::deque<std::shared_ptr<Run>> waiting;
    // Runs back from a pause; they go before `waiting`.
    std::deque<std::shared_ptr<Run>> resumed;
    int running = 0;      // attempts handed to the task group and not ended yet
    bool inTurn = false;  // in turns_
    absl::Time dueSoonUntil = absl::InfinitePast();  // keeps a slot free for it until then
    bool idle() const { return waiting.empty() && resumed.empty() && running == 0; }
  };
  absl::Mutex queueMu_;
  std::map<std::string, Line> lines_ ABSL_GUARDED_BY(queueMu_);
  // The apps with waiting runs, in the order in which they get the next free slot.
  std::deque<std::string> turns_ ABSL_GUARDED_BY(queueMu_);
  int running_ ABSL_GUARDED_BY(queueMu_) = 0;  // slots held, in all
  size_t waitingCount_ ABSL_GUARDED_BY(queueMu_) = 0;
  std::set<std::pair<std::string, std::string>> waitingJobs_ ABSL_GUARDED_BY(queueMu_);
  // Retries whose timer the task group refused, with their due instant.
  std::vector<std::pair<absl::Time, std::shared_ptr<Run>>> refusedRetries_
      ABSL_GUARDED_BY(queueMu_);
  uint64_t mergedStarts_ ABSL_GUARDED_BY(queueMu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(queueMu_) = false;

  // The loop's stop signal; the thread itself is started and joined by the owner only
  // (Start, Stop), never concurrently.
  absl::Mutex loopMu_;
  bool loopStopped_ ABSL_GUARDED_BY(loopMu_) = false;
  std::thread loop_;

  // Last: destroyed first, so no task outlives the members it uses. Both are stopped by Stop
  // before either goes (each one's tasks submit to the other).
  base::TaskGroup runs_;
  base::TaskGroup pauses_;
};

}  // namespace trevik::cron_service
