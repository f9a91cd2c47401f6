#include "cmd/trevik/cron/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/base/time_format.h"
#include "internal/protocol/logs.h"

namespace trevik::cron_service {
namespace {

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence, marking the cut.
std::string capped(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  absl::StrAppend(&text, " [cut at ", max, " bytes]");
  return text;
}

// Runs between two attempts at once; beyond it a pause is offered again at the next tick.
constexpr size_t kMaxPausedRuns = 100000;

// An app with a job due this far ahead keeps a slot free from the other apps: a few scans, so
// that the reservation is in place before the minute comes and outlasts a late scan.
constexpr absl::Duration kSoon = absl::Minutes(2);

}  // namespace

CronManager::CronManager(std::shared_ptr<config::Registry> registry, std::string configDir,
                         Services services, ManagerOptions options)
    : registry_(std::move(registry)),
      configDir_(std::move(configDir)),
      options_(options),
      clock_(options.Clock ? *options.Clock : base::RealClock()),
      runner_(std::move(services), clock_, options.HTTPTimeout),
      // No more attempts are handed over than there are workers (the lines decide who is
      // next); the queue only holds a task whose worker is finishing the one before.
      runs_("cron-runs", std::max(1, options.MaxConcurrentRuns),
            static_cast<size_t>(std::max(1, options.MaxConcurrentRuns))),
      // Timers only: a paused run costs one small entry here until its pause ends.
      pauses_("cron-pauses", 1, kMaxPausedRuns) {}

// Long enough for a service call to reach its 5 s deadline: a task still running past the
// grace would outlive the manager.
CronManager::~CronManager() { Stop(absl::Seconds(10)); }

std::map<std::string, CronManager::AppState> CronManager::readApps(
    std::set<std::string>* failed) const {
  std::map<std::string, AppState> loaded;
  for (const std::string& appID : registry_->Apps()) {
    const std::string path = configDir_ + "/apps/" + appID + "/cron.yaml";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto cfg = cron::loadCronConfig(path);
    if (!cfg.ok()) {
      TLOG("[cron] warning: cannot load {}: {}", appID, cfg.status().message());
      if (failed != nullptr) failed->insert(appID);
      continue;
    }
    const absl::Time now = clock_.Now();
    for (const cron::ScheduleProblem& p : cron::ResolveSchedules(*cfg)) {
      TLOG("[cron] warning: {}/{} invalid schedule: {}", appID, p.Job, p.Error.message());
    }
    if (cfg->Retry.MaxAttempts < 1) {
      TLOG("[cron] warning: {}: retry.max_attempts {} is below 1, each run makes one attempt",
           appID, cfg->Retry.MaxAttempts);
    }
    AppState app;
    app.config = std::make_shared<const cron::CronConfig>(*std::move(cfg));
    for (const auto& [name, job] : app.config->Jobs) {
      JobState js{name, &job, cron::ZeroTime()};
      if (job.schedule) js.nextRun = job.schedule->Next(now);
      app.jobs.push_back(std::move(js));
    }
    const size_t count = app.jobs.size();
    loaded[appID] = std::move(app);
    TLOG("[cron] loaded {}: {} jobs", appID, count);
  }
  return loaded;
}

int CronManager::historyDaysOf(const std::map<std::string, AppState>& apps) {
  int days = 7;
  for (const auto& [appID, app] : apps) days = std::max(days, app.config->HistoryDays);
  return days;
}

absl::Status CronManager::Load() {
  std::map<std::string, AppState> loaded = readApps(nullptr);
  const int days = historyDaysOf(loaded);
  {
    absl::MutexLock lock(&mu_);
    apps_ = std::move(loaded);
  }
  absl::MutexLock lock(&historyMu_);
  historyDays_ = days;
  return absl::OkStatus();
}

void CronManager::Reload() {
  std::set<std::string> failed;
  std::map<std::string, AppState> loaded = readApps(&failed);
  size_t apps = 0, jobs = 0;
  int days = 7;
  {
    // Not in the middle of a scan: the next runs it would write back belong to the old records.
    absl::MutexLock scan(&scanMu_);
    absl::MutexLock lock(&mu_);
    for (auto& [appID, app] : loaded) {
      auto old = apps_.find(appID);
      if (old == apps_.end()) continue;
      const cron::CronConfig& was = *old->second.config;
      for (JobState& js : app.jobs) {
        auto prev = std::find_if(old->second.jobs.begin(), old->second.jobs.end(),
                                 [&](const JobState& o) { return o.name == js.name; });
        if (prev == old->second.jobs.end()) continue;
        // The same firing minutes: the run already planned stands (one due right now still
        // starts at the next scan instead of being pushed to the following minute).
        if (prev->job->Schedule == js.job->Schedule && prev->job->Enabled == js.job->Enabled &&
            was.Timezone == app.config->Timezone &&
            (prev->job->schedule != nullptr) == (js.job->schedule != nullptr)) {
          js.nextRun = prev->nextRun;
        }
      }
    }
    for (const std::string& appID : failed) {
      auto old = apps_.find(appID);
      if (old == apps_.end()) continue;
      TLOG("[cron] {}: keeping the jobs loaded before", appID);
      loaded[appID] = std::move(old->second);
    }
    apps_.swap(loaded);
    reloads_.fetch_add(1);
    apps = apps_.size();
    for (const auto& [appID, app] : apps_) jobs += app.jobs.size();
    days = historyDaysOf(apps_);
  }
  {
    absl::MutexLock lock(&historyMu_);
    historyDays_ = days;
  }
  TLOG("[cron] reloaded: {} apps, {} jobs", apps, jobs);
}

// --- the loop ---------------------------------------------------------------------------

void CronManager::Start() {
  if (loop_.joinable()) return;
  {
    absl::MutexLock lock(&loopMu_);
    if (loopStopped_) return;
  }
  loop_ = std::thread([this] { loop(); });
  TLOG("[cron] scheduler started");
}

bool CronManager::Stop(absl::Duration grace) {
  {
    absl::MutexLock lock(&loopMu_);
    loopStopped_ = true;
  }
  if (loop_.joinable()) loop_.join();
  {
    // From here on nothing submits to either task group.
    absl::MutexLock lock(&queueMu_);
    stopping_ = true;
    // Lines of apps with attempts still working stay for those attempts to give back their
    // slots.
    for (auto& [app, line] : lines_) {
      line.waiting.clear();
      line.resumed.clear();
      line.inTurn = false;
    }
    turns_.clear();
    waitingCount_ = 0;
    waitingJobs_.clear();
    refusedRetries_.clear();
  }
  const absl::Time deadline = absl::Now() + grace;
  const bool paused = pauses_.Stop(grace);
  return runs_.Stop(std::max(absl::ZeroDuration(), deadline - absl::Now())) && paused;
}

void CronManager::loop() {
  checkJobs();
  // Ticks keep their period whatever a scan costs; a tick missed while scanning is dropped.
  // They fall on whole multiples of the period (:00 and :30 of each minute for 30 s), so a job
  // starts within moments of its minute rather than up to a period after it, whenever the
  // service was started.
  absl::Time next = absl::Now() + options_.Tick;
  if (const int64_t period = absl::ToInt64Microseconds(options_.Tick); period > 0) {
    next = absl::FromUnixMicros((absl::ToUnixMicros(absl::Now()) / period + 1) * period);
  }
  for (;;) {
    {
      absl::MutexLock lock(&loopMu_);
      if (loopMu_.AwaitWithDeadline(absl::Condition(&loopStopped_), next)) return;
    }
    checkJobs();
    cleanHistory();
    pump();
    const absl::Time now = absl::Now();
    next += options_.Tick;
    while (next <= now) next += options_.Tick;
  }
}

void CronManager::checkJobs() {
  absl::MutexLock scan(&scanMu_);
  const absl::Time now = clock_.Now();
  struct Due {
    std::string appID;
    std::shared_ptr<const cron::CronConfig> config;  // the record read; a reload may replace it
    size_t index;                                    // of the job in its AppState
    std::string name;
    const cron::JobConfig* jobConfig;  // kept alive by `config`
    bool start;
    absl::Time next;
  };
  std::vector<Due> due;
  std::set<std::string> soon;  // apps with a job due within kSoon
  uint64_t generation = 0;
  {
    // Only this scan writes nextRun, and a reload waits for the scan to end (scanMu_), so what
    // it reads here stays true until it writes.
    absl::ReaderMutexLock lock(&mu_);
    generation = reloads_.load();
    for (const auto& [appID, app] : apps_) {
      for (size_t i = 0; i < app.jobs.size(); ++i) {
        const JobState& js = app.jobs[i];
        if (!js.job->Enabled || !js.job->schedule) continue;
        if (cron::IsZeroTime(js.nextRun)) {
          // No firing minute within the search window of the last computation: search again
          // from now (a schedule such as 29 February comes into reach later). The job never
          // starts on a zero next run, so an impossible schedule cannot fire every scan.
          due.push_back({appID, app.config, i, js.name, js.job, false, cron::ZeroTime()});
        } else if (now >= js.nextRun) {
          due.push_back({appID, app.config, i, js.name, js.job, true, cron::ZeroTime()});
        } else if (js.nextRun - now <= kSoon) {
          soon.insert(appID);
        }
      }
    }
  }
  // The schedules are immutable: the searches need no lock.
  for (Due& d : due) {
    d.next = d.jobConfig->schedule->Next(now);
    if (!cron::IsZeroTime(d.next) && d.next - now <= kSoon) soon.insert(d.appID);
  }
  if (!soon.empty()) {
    absl::MutexLock lock(&queueMu_);
    for (const std::string& app : soon) lines_[app].dueSoonUntil = now + kSoon;
  }
  if (due.empty()) return;
  {
    absl::MutexLock lock(&mu_);
    for (Due& d : due) {
      auto it = apps_.find(d.appID);
      if (it == apps_.end() || it->second.config != d.config) continue;
      it->second.jobs[d.index].nextRun = d.next;
    }
  }
  for (Due& d : due) {
    if (!d.start) continue;
    auto run = std::make_shared<Run>();
    run->appID = std::move(d.appID);
    run->jobName = std::move(d.name);
    run->app = std::move(d.config);
    run->job = d.jobConfig;
    run->generation = generation;
    startRun(std::move(run), false);
  }
  pump();
}

void CronManager::startRun(std::shared_ptr<Run> run, bool handOver) {
  absl::MutexLock lock(&queueMu_);
  if (stopping_) return;
  auto key = std::make_pair(run->appID, run->jobName);
  if (waitingJobs_.count(key)) {
    ++mergedStarts_;
    return;
  }
  waitingJobs_.insert(std::move(key));
  enqueueLocked(std::move(run), false);
  if (handOver) pumpLocked();
}

void CronManager::enqueueLocked(std::shared_ptr<Run> run, bool resumed) {
  Line& line = lines_[run->appID];
  if (resumed) {
    line.resumed.push_back(std::move(run));
  } else {
    line.waiting.push_back(std::move(run));
    ++waitingCount_;
  }
  if (!line.inTurn) {
    line.inTurn = true;
    turns_.push_back(line.waiting.empty() ? line.resumed.back()->appID
                                          : line.waiting.back()->appID);
  }
}

void CronManager::pump() {
  absl::MutexLock lock(&queueMu_);
  if (stopping_) return;
  pumpLocked();
  if (refusedRetries_.empty()) return;
  auto retries = std::move(refusedRetries_);
  refusedRetries_.clear();
  for (auto& [when, run] : retries) submitPauseLocked(when, std::move(run));
}

void CronManager::releaseSlot(const std::string& appID) {
  absl::MutexLock lock(&queueMu_);
  --running_;
  auto it = lines_.find(appID);
  if (it != lines_.end()) --it->second.running;
}

int CronManager::shareLocked(const std::string& appID, absl::Time now) const {
  const int slots = std::max(1, options_.MaxConcurrentRuns);
  int othersWaiting = 0, othersWorking = 0, othersReserving = 0;
  for (const auto& [id, line] : lines_) {
    if (id == appID) continue;
    const bool waits = !line.waiting.empty() || !line.resumed.empty();
    if (waits) ++othersWaiting;
    if (waits || line.running > 0) {
      ++othersWorking;
    } else if (line.dueSoonUntil > now) {
      ++othersReserving;
    }
  }
  const int fair = (slots + othersWorking) / (othersWorking + 1);  // rounded up
  if (othersWaiting > 0) return fair;
  return std::max(fair, slots - othersReserving);
}

void CronManager::pumpLocked() {
  const int slots = std::max(1, options_.MaxConcurrentRuns);
  const absl::Time now = clock_.Now();
  // Each pass looks at every app in turn once; an app at its share goes to the back.
  while (running_ < slots && !turns_.empty()) {
    bool handed = false;
    for (size_t n = turns_.size(); n > 0 && !handed; --n) {
      const std::string app = std::move(turns_.front());
      turns_.pop_front();
      Line& line = lines_[app];
      if (line.waiting.empty() && line.resumed.empty()) {
        line.inTurn = false;
        continue;
      }
      if (line.running >= shareLocked(app, now)) {
        turns_.push_back(app);
        continue;
      }
      const bool resumed = !line.resumed.empty();
      std::shared_ptr<Run> run = resumed ? line.resumed.front() : line.waiting.front();
      if (!runs_.TrySubmit([this, run](std::stop_token stop) {
            attempt(stop, run);
            // This worker is about to be free: the next waiting run may have it.
            releaseSlot(run->appID);
            pump();
          })) {
        turns_.push_front(app);
        return;
      }
      if (resumed) {
        line.resumed.pop_front();
      } else {
        waitingJobs_.erase({run->appID, run->jobName});
        line.waiting.pop_front();
        --waitingCount_;
      }
      ++line.running;
      ++running_;
      handed = true;
      if (line.waiting.empty() && line.resumed.empty()) {
        line.inTurn = false;
      } else {
        turns_.push_back(app);
      }
    }
    if (!handed) return;
  }
}

void CronManager::scheduleRetry(std::shared_ptr<Run> run, absl::Time when) {
  absl::MutexLock lock(&queueMu_);
  if (stopping_) return;
  submitPauseLocked(when, std::move(run));
}

bool CronManager::submitPauseLocked(absl::Time when, std::shared_ptr<Run> run) {
  auto r = run;
  if (pauses_.SubmitAt(when, [this, r](std::stop_token) { resume(r); })) return true;
  // Delayed, not lost: the next tick offers it again.
  refusedRetries_.emplace_back(when, std::move(run));
  return false;
}

void CronManager::resume(std::shared_ptr<Run> run) {
  absl::MutexLock lock(&queueMu_);
  if (stopping_) return;
  enqueueLocked(std::move(run), true);
  pumpLocked();
}

bool CronManager::refresh(Run& run) const {
  if (run.generation == reloads_.load()) return true;
  absl::ReaderMutexLock lock(&mu_);
  auto app = apps_.find(run.appID);
  if (app == apps_.end()) return false;
  run.generation = reloads_.load();
  if (app->second.config == run.app) return true;
  auto it = app->second.config->Jobs.find(run.jobName);
  if (it == app->second.config->Jobs.end()) return false;
  run.app = app->second.config;
  run.job = &it->second;
  return true;
}

void CronManager::attempt(std::stop_token stop, const std::shared_ptr<Run>& run) {
  // A reload since the run was planned: a job that is gone makes no further attempt, one that
  // changed makes its next attempts as it reads now.
  if (!refresh(*run)) {
    TLOG("[cron] {}/{}: removed by a reload, run dropped", run->appID, run->jobName);
    if (options_.OnRunEnd) options_.OnRunEnd("dropped");
    return;
  }
  // A max_attempts below 1 (not defaulted at load) still makes one attempt: a run always
  // leaves a record and ends in job_success or job_exhausted.
  const int max = std::max(1, run->app->Retry.MaxAttempts);
  JobExecution exec;
  exec.JobName = run->jobName;
  exec.AppID = run->appID;
  exec.Attempt = run->attempt;
  exec.StartTime = clock_.Now();
  auto result = runner_.runJob(base::Context::WithDeadline(absl::InfiniteFuture(), stop),
                               run->appID, *run->job);
  exec.EndTime = clock_.Now();
  exec.Success = result.ok();
  if (options_.OnAttempt) options_.OnAttempt(*run->job, result.ok(), exec.EndTime - exec.StartTime);
  if (result.ok()) {
    exec.Result = *result;
  } else {
    exec.Error = base::Message(result.status());
  }
  const std::string resultText = exec.Result;
  const std::string errorText = exec.Error;
  addExecution(std::move(exec));
  if (result.ok()) {
    if (options_.OnRunEnd) options_.OnRunEnd("success");
    logEvent(run->appID, "job_success",
             Json{{"job", run->jobName}, {"attempt", run->attempt}, {"result", resultText}});
  } else {
    run->lastError = errorText;
    logEvent(run->appID, "job_failed",
             Json{{"job", run->jobName}, {"attempt", run->attempt}, {"error", errorText}});
    if (run->attempt < max && !stop.stop_requested()) {
      ++run->attempt;
      scheduleRetry(run, absl::Now() + std::max(absl::ZeroDuration(), run->app->Retry.delayDur));
    } else if (!stop.stop_requested()) {
      if (options_.OnRunEnd) options_.OnRunEnd("exhausted");
      logEvent(run->appID, "job_exhausted",
               Json{{"job", run->jobName}, {"attempts", max}, {"error", run->lastError}});
    }
  }
}

void CronManager::addExecution(JobExecution exec) {
  exec.Result = capped(std::move(exec.Result), options_.MaxRecordText);
  exec.Error = capped(std::move(exec.Error), options_.MaxRecordText);
  absl::MutexLock lock(&historyMu_);
  auto key = std::make_pair(exec.AppID, exec.JobName);
  executions_.push_back(std::move(exec));
  auto& mine = byJob_[key];
  mine.push_back(std::prev(executions_.end()));
  if (mine.size() > std::max<size_t>(1, options_.MaxHistoryPerJob)) {
    executions_.erase(mine.front());
    mine.pop_front();
  }
  while (executions_.size() > std::max<size_t>(1, options_.MaxHistory)) {
    // The oldest record overall is the oldest of its job.
    auto it = byJob_.find({executions_.front().AppID, executions_.front().JobName});
    it->second.pop_front();
    if (it->second.empty()) byJob_.erase(it);
    executions_.pop_front();
  }
}

void CronManager::cleanHistory() {
  // Calendar days in the local zone: across a daylight-saving change a day is 23 or 25 hours.
  const absl::TimeZone local = absl::LocalTimeZone();
  const absl::Time now = clock_.Now();
  const absl::TimeZone::CivilInfo ci = local.At(now);
  absl::MutexLock lock(&historyMu_);
  const absl::CivilDay day = absl::CivilDay(ci.cs) - historyDays_;
  const absl::CivilSecond back(day.year(), day.month(), day.day(), ci.cs.hour(), ci.cs.minute(),
                               ci.cs.second());
  const absl::Time cutoff = local.At(back).pre + ci.subsecond;
  for (auto it = byJob_.begin(); it != byJob_.end();) {
    std::deque<std::list<JobExecution>::iterator> kept;
    for (auto e : it->second) {
      if (e->StartTime > cutoff) {
        kept.push_back(e);
      } else {
        executions_.erase(e);
      }
    }
    it->second = std::move(kept);
    it = it->second.empty() ? byJob_.erase(it) : std::next(it);
  }
}

void CronManager::logEvent(const std::string& appID, const std::string& eventType, Json data) {
  const auto& logs = runner_.services().Logs;
  if (!logs) return;
  protocol::LogEvent(logs, appID, "cron_" + eventType, std::move(data));
}

std::vector<protocol::OrderedJson> CronManager::ListJobs() const {
  struct Row {
    const std::string* appID;
    const cron::CronConfig* app;
    const std::string* name;
    const cron::JobConfig* job;
    absl::Time nextRun;
  };
  std::vector<Row> rows;
  // The records stay alive past the lock through these, whatever a reload does meanwhile.
  std::vector<std::shared_ptr<const cron::CronConfig>> held;
  std::deque<std::string> appIDs;
  {
    // Only the instants are copied under the lock; the texts are formatted outside it.
    absl::ReaderMutexLock lock(&mu_);
    for (const auto& [appID, app] : apps_) {
      held.push_back(app.config);
      appIDs.push_back(appID);
      size_t i = 0;
      // app.jobs follows the order of config->Jobs.
      for (const auto& [name, job] : app.config->Jobs) {
        rows.push_back({&appIDs.back(), app.config.get(), &name, &job, app.jobs[i++].nextRun});
      }
    }
  }
  std::vector<protocol::OrderedJson> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back(
        protocol::OrderedJson{{"app_id", *r.appID},
                              {"name", *r.name},
                              {"type", r.job->Type},
                              {"schedule", r.job->Schedule},
                              {"enabled", r.job->Enabled},
                              {"next_run", base::FormatRFC3339(r.nextRun, r.app->location)}});
  }
  return out;
}

std::vector<JobExecution> CronManager::GetHistory(const std::string& appID,
                                                  const std::string& jobName, int64_t limit) const {
  std::vector<JobExecution> out;
  if (limit <= 0) return out;
  const size_t want = static_cast<size_t>(std::min<int64_t>(limit, options_.MaxHistory));
  absl::ReaderMutexLock lock(&historyMu_);
  if (!appID.empty() && !jobName.empty()) {
    // One job: its own records, without walking everybody else's.
    auto it = byJob_.find({appID, jobName});
    if (it == byJob_.end()) return out;
    for (auto e = it->second.rbegin(); e != it->second.rend() && out.size() < want; ++e) {
      out.push_back(**e);
    }
    return out;
  }
  for (auto it = executions_.rbegin(); it != executions_.rend() && out.size() < want; ++it) {
    if (!appID.empty() && it->AppID != appID) continue;
    if (!jobName.empty() && it->JobName != jobName) continue;
    out.push_back(*it);
  }
  return out;
}

absl::Status CronManager::TriggerJob(const std::string& appID, const std::string& jobName) {
  auto run = std::make_shared<Run>();
  {
    absl::ReaderMutexLock lock(&mu_);
    auto app = apps_.find(appID);
    if (app == apps_.end()) return absl::NotFoundError("app not found: " + appID);
    auto it = app->second.config->Jobs.find(jobName);
    if (it == app->second.config->Jobs.end()) {
      return absl::NotFoundError("job not found: " + jobName);
    }
    run->app = app->second.config;
    run->job = &it->second;
    run->generation = reloads_.load();
  }
  run->appID = appID;
  run->jobName = jobName;
  startRun(std::move(run));
  return absl::OkStatus();
}

int CronManager::historyDays() const {
  absl::ReaderMutexLock lock(&historyMu_);
  return historyDays_;
}

std::optional<absl::Time> CronManager::nextRunOf(const std::string& appID,
                                                 const std::string& jobName) const {
  absl::ReaderMutexLock lock(&mu_);
  auto app = apps_.find(appID);
  if (app == apps_.end()) return std::nullopt;
  for (const JobState& js : app->second.jobs) {
    if (js.name == jobName) return js.nextRun;
  }
  return std::nullopt;
}

}  // namespace trevik::cron_service
