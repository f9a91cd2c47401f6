#include "internal/cron/cron_config.h"

#include "absl/strings/ascii.h"
#include "internal/base/files.h"
#include "internal/base/status.h"
#include "internal/config/yaml.h"

namespace trevik::cron {
namespace {

using config::YamlFields;
using config::YamlValue;

// The keys of cron.yaml into a CronConfig, before defaults. The YAML layer bounds the document
// (nesting, and values produced by aliases) and types every scalar.
absl::StatusOr<CronConfig> readCronYAML(const std::string& text) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  CronConfig c;
  YamlFields root(*doc, "cron.yaml");
  root.Text("timezone", c.Timezone);
  YamlFields retry = root.Mapping("retry");
  retry.Int("max_attempts", c.Retry.MaxAttempts);
  retry.Text("delay", c.Retry.Delay);
  root.Int("history_days", c.HistoryDays);
  YamlFields jobs = root.Mapping("jobs");
  for (const YamlValue::Entry& e : jobs.Entries()) {
    // A name with nothing under it reads as a job without keys: listed, disabled.
    YamlFields j = jobs.Entry(e.Key, e.Value);
    JobConfig job;
    j.Text("schedule", job.Schedule);
    j.Text("type", job.Type);
    j.Bool("enabled", job.Enabled);
    j.Text("query", job.Query);
    j.Text("group_by", job.GroupBy);
    j.Text("template", job.Template);
    j.Text("method", job.Method);
    j.Text("url", job.URL);
    j.TextMap("headers", job.Headers);
    j.Text("body", job.Body);
    j.Text("service", job.Service);
    j.Text("action", job.Action);
    if (const YamlValue* p = j.Value("params", YamlValue::Kind::Mapping, "mapping")) {
      job.Params = config::YamlToJson(*p);
    }
    if (!root.ok()) return root.status();
    c.Jobs[e.Key] = std::move(job);
  }
  if (!root.ok()) return root.status();
  return c;
}

// Names of the zone database are letters, digits and "/_-+" ("America/Port-au-Prince",
// "Etc/GMT+5"). The zone library also takes "file:<any path>", "libc:<name>" and fixed offsets
// ("Fixed/UTC+01:00:00"); none of those is a database name, and the first reads any file.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' &&
        c != '+') {
      return false;
    }
  }
  return true;
}

}  // namespace

absl::StatusOr<absl::TimeZone> ResolveZone(const std::string& name) {
  if (name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  if (!isZoneName(name)) return absl::InvalidArgumentError("invalid location name");
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(name, &tz)) {
    return absl::NotFoundError("unknown time zone " + name);
  }
  return tz;
}

std::optional<absl::Duration> ParseDelay(const std::string& text) {
  return config::ParseDurationText(text);
}

absl::StatusOr<CronConfig> ParseCronConfig(const std::string& text) {
  auto parsed = readCronYAML(text);
  if (!parsed.ok()) return parsed.status();
  CronConfig c = *std::move(parsed);

  if (c.Timezone.empty()) c.Timezone = "UTC";
  auto tz = ResolveZone(c.Timezone);
  if (!tz.ok()) return base::Wrap(tz.status(), "invalid timezone " + c.Timezone);
  c.location = *tz;

  if (c.Retry.MaxAttempts == 0) c.Retry.MaxAttempts = 3;
  if (c.Retry.Delay.empty()) c.Retry.Delay = "5m";
  c.Retry.delayDur = ParseDelay(c.Retry.Delay).value_or(absl::Minutes(5));

  if (c.HistoryDays == 0) c.HistoryDays = 7;
  return c;
}

absl::StatusOr<CronConfig> loadCronConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  return ParseCronConfig(*text);
}

std::vector<ScheduleProblem> ResolveSchedules(CronConfig& cfg) {
  std::vector<ScheduleProblem> problems;
  for (auto& [name, job] : cfg.Jobs) {
    if (!job.Enabled) continue;
    auto sched = ParseSchedule(job.Schedule, cfg.location);
    if (!sched.ok()) {
      problems.push_back({name, sched.status()});
      job.Enabled = false;
      continue;
    }
    job.schedule = std::make_shared<const Schedule>(*std::move(sched));
  }
  return problems;
}

}  // namespace trevik::cron
