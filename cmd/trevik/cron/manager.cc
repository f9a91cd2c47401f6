#include "cmd/trevik/cron/manager.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/protocol/logs.h"

namespace trevik::cron {
namespace {

class SystemClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  void Sleep(absl::Duration d) override {
    if (d > absl::ZeroDuration()) absl::SleepFor(d);
  }
};

// --- reading cron.yaml ------------------------------------------------------------------

std::string lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return absl::StrCat("line ", m.line + 1, ": ");
}

absl::Status typeError(const YAML::Node& n, const std::string& key, std::string_view want) {
  std::string what = n.IsScalar()     ? "`" + n.Scalar() + "`"
                     : n.IsSequence() ? "a sequence"
                                      : "a mapping";
  return absl::InvalidArgumentError(absl::StrCat("yaml: ", lineOf(n), "cannot unmarshal ", what,
                                                 " into ", key, " of type ", base::ASV(want)));
}

bool absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Any scalar reads as text; sequences and mappings are type errors.
absl::Status readText(const YAML::Node& parent, const char* key, const std::string& path,
                      std::string& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return absl::OkStatus();
  if (!n.IsScalar()) return typeError(n, path + key, "string");
  out = n.Scalar();
  return absl::OkStatus();
}

// A plain decimal integer; a quoted number is text and therefore a type error.
absl::Status readInt(const YAML::Node& parent, const char* key, const std::string& path, int& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return absl::OkStatus();
  if (!n.IsScalar() || n.Tag() == "!") return typeError(n, path + key, "int");
  std::string s = n.Scalar();
  std::erase(s, '_');
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  long long v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e || v > INT32_MAX || v < INT32_MIN) {
    return typeError(n, path + key, "int");
  }
  out = static_cast<int>(v);
  return absl::OkStatus();
}

absl::Status readBool(const YAML::Node& parent, const char* key, const std::string& path,
                      bool& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return absl::OkStatus();
  bool v = false;
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) {
    return typeError(n, path + key, "bool");
  }
  out = v;
  return absl::OkStatus();
}

absl::Status requireMap(const YAML::Node& n, const std::string& key) {
  if (absent(n) || n.IsMap()) return absl::OkStatus();
  return typeError(n, key, "mapping");
}

// A YAML value as its JSON equivalent: plain scalars resolve to null, booleans, integers and
// floats as YAML 1.2 core does; quoted scalars stay text.
Json yamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : n) a.push_back(yamlToJson(e));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    int64_t i = 0;
    auto [p, ec] = std::from_chars(b, e, i);
    if (b != e && ec == std::errc() && p == e) return i;
    double d = 0;
    auto [p2, ec2] = std::from_chars(b, e, d);
    if (b != e && ec2 == std::errc() && p2 == e && std::isfinite(d)) return d;
  }
  return s;
}

absl::Status readJob(const YAML::Node& n, const std::string& name, JobConfig& job) {
  const std::string path = "jobs." + name + ".";
  if (absent(n)) return absl::OkStatus();  // a name with nothing under it: a disabled job
  if (!n.IsMap()) return typeError(n, "jobs." + name, "mapping");
  struct TextKey {
    const char* key;
    std::string* out;
  };
  for (const TextKey& k : {TextKey{"schedule", &job.Schedule}, TextKey{"type", &job.Type},
                           TextKey{"query", &job.Query}, TextKey{"group_by", &job.GroupBy},
                           TextKey{"template", &job.Template}, TextKey{"method", &job.Method},
                           TextKey{"url", &job.URL}, TextKey{"body", &job.Body},
                           TextKey{"service", &job.Service}, TextKey{"action", &job.Action}}) {
    if (auto s = readText(n, k.key, path, *k.out); !s.ok()) return s;
  }
  if (auto s = readBool(n, "enabled", path, job.Enabled); !s.ok()) return s;
  YAML::Node headers = n["headers"];
  if (auto s = requireMap(headers, path + "headers"); !s.ok()) return s;
  if (!absent(headers)) {
    for (const auto& kv : headers) {
      if (!kv.first.IsScalar()) return typeError(kv.first, path + "headers", "string");
      std::string key = kv.first.Scalar();
      std::string value;
      if (!absent(kv.second)) {
        if (!kv.second.IsScalar()) return typeError(kv.second, path + "headers." + key, "string");
        value = kv.second.Scalar();
      }
      job.Headers[key] = value;
    }
  }
  YAML::Node params = n["params"];
  if (auto s = requireMap(params, path + "params"); !s.ok()) return s;
  if (!absent(params)) {
    for (const auto& kv : params) {
      if (!kv.first.IsScalar()) return typeError(kv.first, path + "params", "string");
    }
    job.Params = yamlToJson(params);
  }
  return absl::OkStatus();
}

absl::StatusOr<CronConfig> parseCronYAML(const std::string& text) {
  CronConfig c;
  try {
    YAML::Node root = YAML::Load(text);
    if (absent(root)) return c;
    if (!root.IsMap()) return typeError(root, "cron.yaml", "mapping");
    if (auto s = readText(root, "timezone", "", c.Timezone); !s.ok()) return s;
    YAML::Node retry = root["retry"];
    if (auto s = requireMap(retry, "retry"); !s.ok()) return s;
    if (!absent(retry)) {
      if (auto s = readInt(retry, "max_attempts", "retry.", c.Retry.MaxAttempts); !s.ok()) {
        return s;
      }
      if (auto s = readText(retry, "delay", "retry.", c.Retry.Delay); !s.ok()) return s;
    }
    if (auto s = readInt(root, "history_days", "", c.HistoryDays); !s.ok()) return s;
    YAML::Node jobs = root["jobs"];
    if (auto s = requireMap(jobs, "jobs"); !s.ok()) return s;
    if (!absent(jobs)) {
      for (const auto& kv : jobs) {
        if (!kv.first.IsScalar()) return typeError(kv.first, "jobs", "string");
        std::string name = kv.first.Scalar();
        JobConfig job;
        if (auto s = readJob(kv.second, name, job); !s.ok()) return s;
        c.Jobs[name] = std::move(job);
      }
    }
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("yaml: ", e.what()));
  }
  return c;
}

// Resolves an IANA name. "Local" is the service's own zone; names that would leave the zone
// database (absolute paths, "..") are refused as the standard resolvers do.
absl::StatusOr<absl::TimeZone> resolveZone(const std::string& name) {
  if (name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  if (name.empty() || name[0] == '/' || absl::StrContains(name, "..")) {
    return absl::InvalidArgumentError("invalid location name");
  }
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(name, &tz)) {
    return absl::NotFoundError("unknown time zone " + name);
  }
  return tz;
}

// Duration text: numbers with optional fractions and units ns, us (µs), ms, s, m, h, an
// optional sign, or a bare 0. Infinite durations are not durations here.
std::optional<absl::Duration> parseDelay(const std::string& text) {
  std::string t = absl::StrReplaceAll(text, {{"\xC2\xB5s", "us"}, {"\xCE\xBCs", "us"}});
  if (absl::StrContains(t, "inf")) return std::nullopt;
  absl::Duration d;
  if (!absl::ParseDuration(t, &d)) return std::nullopt;
  return d;
}

// What a run needs of its app: everything but the jobs.
CronConfig runSettings(const CronConfig& c) {
  CronConfig s;
  s.Timezone = c.Timezone;
  s.Retry = c.Retry;
  s.HistoryDays = c.HistoryDays;
  s.location = c.location;
  return s;
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

CronManager::CronManager(std::shared_ptr<config::Registry> registry, std::string configDir,
                         std::shared_ptr<protocol::Pool> dbPool,
                         std::shared_ptr<protocol::Pool> smtpPool,
                         std::shared_ptr<protocol::Pool> logsPool, ManagerOptions options)
    : registry_(std::move(registry)),
      configDir_(std::move(configDir)),
      dbPool_(std::move(dbPool)),
      smtpPool_(std::move(smtpPool)),
      logsPool_(std::move(logsPool)),
      clock_(options.clock ? options.clock : RealClock()),
      tick_(options.tick),
      httpTimeout_(options.httpTimeout) {}

CronManager::~CronManager() {
  {
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

absl::StatusOr<CronConfig> CronManager::loadCronConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  auto cfg = parseCronYAML(*text);
  if (!cfg.ok()) return cfg.status();
  CronConfig c = *std::move(cfg);

  if (c.Timezone.empty()) c.Timezone = "UTC";
  auto tz = resolveZone(c.Timezone);
  if (!tz.ok()) return base::Wrap(tz.status(), "invalid timezone " + c.Timezone);
  c.location = *tz;

  if (c.Retry.MaxAttempts == 0) c.Retry.MaxAttempts = 3;
  if (c.Retry.Delay.empty()) c.Retry.Delay = "5m";
  c.Retry.delayDur = parseDelay(c.Retry.Delay).value_or(absl::Minutes(5));

  if (c.HistoryDays == 0) c.HistoryDays = 7;
  // The caller holds mu_ exclusively during Load; alone (tests) nothing else runs either.
  if (c.HistoryDays > historyDays_) historyDays_ = c.HistoryDays;
  return c;
}

absl::Status CronManager::Load() {
  std::unique_lock lock(mu_);
  for (const std::string& appID : registry_->Apps()) {
    const std::string path = configDir_ + "/apps/" + appID + "/cron.yaml";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto loaded = loadCronConfig(path);
    if (!loaded.ok()) {
      TLOG("[cron] warning: cannot load {}: {}", appID, loaded.status().message());
      continue;
    }
    CronConfig cfg = *std::move(loaded);
    const absl::Time now = clock_->Now();
    for (auto& [name, job] : cfg.Jobs) {
      if (!job.Enabled) continue;
      auto sched = ParseSchedule(job.Schedule, cfg.location);
      if (!sched.ok()) {
        TLOG("[cron] warning: {}/{} invalid schedule: {}", appID, name, sched.status().message());
        job.Enabled = false;
        continue;
      }
      job.schedule = std::make_shared<const Schedule>(*std::move(sched));
      job.nextRun = job.schedule->Next(now);
    }
    if (cfg.Retry.MaxAttempts < 1) {
      TLOG("[cron] warning: {}: retry.max_attempts {} is below 1, each run makes one attempt",
           appID, cfg.Retry.MaxAttempts);
    }
    const size_t count = cfg.Jobs.size();
    configs_[appID] = std::move(cfg);
    TLOG("[cron] loaded {}: {} jobs", appID, count);
  }
  return absl::OkStatus();
}

// --- the loop ---------------------------------------------------------------------------

void CronManager::Start() {
  std::lock_guard lock(stopMu_);
  if (loop_.joinable() || stopped_) return;
  loop_ = std::thread([this] { run(); });
  TLOG("[cron] scheduler started");
}

void CronManager::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

bool CronManager::running() {
  std::lock_guard lock(stopMu_);
  return loop_.joinable() && !stopped_;
}

void CronManager::run() {
  checkJobs();
  // Ticks keep their period whatever a scan costs; a tick missed while scanning is dropped.
  auto next = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(tick_);
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    checkJobs();
    cleanHistory();
    const auto period = absl::ToChronoNanoseconds(tick_);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  }
}

void CronManager::checkJobs() {
  std::unique_lock lock(mu_);
  const absl::Time now = clock_->Now();
  for (auto& [appID, cfg] : configs_) {
    for (auto& [name, job] : cfg.Jobs) {
      if (!job.Enabled || !job.schedule) continue;
      if (IsZeroTime(job.nextRun)) {
        // No firing minute within the search window of the last computation: search again
        // from now (a schedule such as 29 February comes into reach later). The job never
        // starts on a zero next run, so an impossible schedule cannot fire every scan.
        job.nextRun = job.schedule->Next(now);
        continue;
      }
      if (now < job.nextRun) continue;
      startRun(appID, name, job, runSettings(cfg));
      job.nextRun = job.schedule->Next(now);
    }
  }
}

void CronManager::startRun(std::string appID, std::string jobName, JobConfig job, CronConfig cfg) {
  // Null only while the last owner is destroying the manager: no new run then.
  std::shared_ptr<CronManager> self = weak_from_this().lock();
  if (!self) return;
  std::thread([self = std::move(self), appID = std::move(appID), jobName = std::move(jobName),
               job = std::move(job), cfg = std::move(cfg)] {
    self->executeJob(appID, jobName, job, cfg);
  }).detach();
}

void CronManager::executeJob(const std::string& appID, const std::string& jobName,
                             const JobConfig& job, const CronConfig& cfg) {
  // A max_attempts below 1 (not defaulted at load) still makes one attempt: a run always
  // leaves a record and ends in job_success or job_exhausted.
  const int max = std::max(1, cfg.Retry.MaxAttempts);
  std::string lastError;
  for (int attempt = 1; attempt <= max; ++attempt) {
    JobExecution exec;
    exec.JobName = jobName;
    exec.AppID = appID;
    exec.Attempt = attempt;
    exec.StartTime = clock_->Now();
    auto result = runJob(appID, jobName, job);
    exec.EndTime = clock_->Now();
    exec.Success = result.ok();
    if (result.ok()) {
      exec.Result = *result;
    } else {
      exec.Error = base::Message(result.status());
    }
    addExecution(exec);
    if (result.ok()) {
      logEvent(appID, "job_success",
               Json{{"job", jobName}, {"attempt", attempt}, {"result", *result}});
      return;
    }
    lastError = exec.Error;
    logEvent(appID, "job_failed",
             Json{{"job", jobName}, {"attempt", attempt}, {"error", lastError}});
    if (attempt < max) clock_->Sleep(cfg.Retry.delayDur);  // no lock held here
  }
  logEvent(appID, "job_exhausted", Json{{"job", jobName}, {"attempts", max}, {"error", lastError}});
}

absl::StatusOr<std::string> CronManager::runJob(const std::string& appID,
                                                const std::string& jobName, const JobConfig& job) {
  if (job.Type == "query_email") return runQueryEmail(appID, job);
  if (job.Type == "http") return runHTTP(job);
  if (job.Type == "service") return runService(appID, job);
  return absl::InvalidArgumentError("unknown job type: " + job.Type);
}

void CronManager::addExecution(JobExecution exec) {
  std::unique_lock lock(mu_);
  executions_.push_back(std::move(exec));
}

void CronManager::cleanHistory() {
  std::unique_lock lock(mu_);
  // Calendar days in the local zone: across a daylight-saving change a day is 23 or 25 hours.
  const absl::TimeZone local = absl::LocalTimeZone();
  const absl::Time now = clock_->Now();
  const absl::TimeZone::CivilInfo ci = local.At(now);
  const absl::CivilDay day = absl::CivilDay(ci.cs) - historyDays_;
  const absl::CivilSecond back(day.year(), day.month(), day.day(), ci.cs.hour(), ci.cs.minute(),
                               ci.cs.second());
  const absl::Time cutoff = local.At(back).pre + ci.subsecond;
  std::erase_if(executions_, [&](const JobExecution& e) { return !(e.StartTime > cutoff); });
}

void CronManager::logEvent(const std::string& appID, const std::string& eventType, Json data) {
  if (!logsPool_) return;
  protocol::LogEvent(logsPool_, appID, "cron_" + eventType, std::move(data));
}

std::vector<protocol::OrderedJson> CronManager::ListJobs() {
  std::shared_lock lock(mu_);
  std::vector<protocol::OrderedJson> out;
  for (const auto& [appID, cfg] : configs_) {
    for (const auto& [name, job] : cfg.Jobs) {
      out.push_back(
          protocol::OrderedJson{{"app_id", appID},
                                {"name", name},
                                {"type", job.Type},
                                {"schedule", job.Schedule},
                                {"enabled", job.Enabled},
                                {"next_run", base::FormatRFC3339(job.nextRun, cfg.location)}});
    }
  }
  return out;
}

std::vector<JobExecution> CronManager::GetHistory(const std::string& appID,
                                                  const std::string& jobName, int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<JobExecution> out;
  if (limit <= 0) return out;
  for (auto it = executions_.rbegin(); it != executions_.rend(); ++it) {
    if (!appID.empty() && it->AppID != appID) continue;
    if (!jobName.empty() && it->JobName != jobName) continue;
    out.push_back(*it);
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

absl::Status CronManager::TriggerJob(const std::string& appID, const std::string& jobName) {
  JobConfig job;
  CronConfig settings;
  {
    std::shared_lock lock(mu_);
    auto app = configs_.find(appID);
    if (app == configs_.end()) return absl::NotFoundError("app not found: " + appID);
    auto it = app->second.Jobs.find(jobName);
    if (it == app->second.Jobs.end()) return absl::NotFoundError("job not found: " + jobName);
    job = it->second;
    settings = runSettings(app->second);
  }
  startRun(appID, jobName, std::move(job), std::move(settings));
  return absl::OkStatus();
}

int CronManager::historyDays() {
  std::shared_lock lock(mu_);
  return historyDays_;
}

std::optional<CronConfig> CronManager::configFor(const std::string& appID) {
  std::shared_lock lock(mu_);
  auto it = configs_.find(appID);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace trevik::cron
