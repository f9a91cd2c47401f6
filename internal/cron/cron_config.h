// The cron model: one app's cron.yaml as read, checked and defaulted (CronConfig with its
// RetryConfig and JobConfig records), and the two texts it resolves (time-zone names and
// pause durations). Reading a file has no side effect: the caller decides what to do with
// the result (the manager of trevik-cron keeps it and derives the history retention from it).
//
// Thread-safety: the functions are pure and may be called from any thread. A CronConfig is a
// plain value; trevik-cron shares it read-only once loaded. When each job is next due is the
// scheduler's state, not part of the file's model.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/cron/scheduler.h"
#include "nlohmann/json.hpp"

namespace trevik::cron {

struct RetryConfig {
  int MaxAttempts = 0;
  std::string Delay;        // as written, after defaulting
  absl::Duration delayDur;  // the pause between two attempts, resolved from Delay
};

struct JobConfig {
  std::string Schedule;  // the `schedule` key as written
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
  nlohmann::json Params;  // object (text -> any) or null when absent

  // Not in the file: Schedule parsed in the file's zone (null for a disabled job). The type is
  // named in full: the text field above hides the type's own name in this record.
  std::shared_ptr<const cron::Schedule> schedule;
};

struct CronConfig {
  std::string Timezone;
  RetryConfig Retry;
  int HistoryDays = 0;
  std::map<std::string, JobConfig> Jobs;
  absl::TimeZone location;  // Timezone resolved
};

// Reads and checks one cron.yaml: a read error or a YAML syntax or type error is returned as
// it is; an unknown zone fails with "invalid timezone <name>: <cause>". Defaults: zone "UTC",
// 3 attempts, a "5m" pause (also for a delay text that does not parse), 7 days of history.
absl::StatusOr<CronConfig> loadCronConfig(const std::string& path);
// The same on the text of a file.
absl::StatusOr<CronConfig> ParseCronConfig(const std::string& text);

// A job whose schedule did not parse, with the parser's error.
struct ScheduleProblem {
  std::string Job;
  absl::Status Error;
};
// Parses the schedule of every enabled job in the file's zone. A job whose schedule fails is
// disabled and reported; disabled jobs keep no schedule, their text unread.
std::vector<ScheduleProblem> ResolveSchedules(CronConfig& cfg);

// An IANA zone name, "UTC", or "Local" for the service's own zone. Names that would leave the
// zone database (absolute paths, "..") are refused.
absl::StatusOr<absl::TimeZone> ResolveZone(const std::string& name);
// A duration text: decimal numbers with optional fractions and units ns, us (µs), ms, s, m,
// h, an optional sign, or a bare 0. Infinite durations are not durations here.
std::optional<absl::Duration> ParseDelay(const std::string& text);

}  // namespace trevik::cron
