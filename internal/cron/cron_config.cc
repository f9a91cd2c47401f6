#include "internal/cron/cron_config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "internal/base/files.h"
#include "internal/base/status.h"

namespace trevik::cron {
namespace {

using Json = nlohmann::json;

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

// One plain or quoted scalar as its JSON equivalent: plain scalars resolve to null, booleans,
// integers and floats as YAML 1.2 core does; quoted scalars stay text.
Json scalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(b, e, i);
  if (b != e && ec == std::errc() && p == e) return i;
  double d = 0;
  auto [p2, ec2] = std::from_chars(b, e, d);
  if (b != e && ec2 == std::errc() && p2 == e && std::isfinite(d)) return d;
  return s;
}

// Aliases let a few hundred bytes name billions of values: the conversion counts the values it
// produces (per file) and refuses the file past the bound, and walks with its own stack.
constexpr size_t kMaxValues = 100000;
constexpr size_t kMaxDepth = 64;

absl::Status yamlToJson(const YAML::Node& root, const std::string& key, size_t& budget, Json& out) {
  struct Frame {
    YAML::Node node;
    Json* out;
    size_t depth;
  };
  std::vector<Frame> stack{{root, &out, 0}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (budget == 0) {
      return absl::InvalidArgumentError(absl::StrCat("yaml: ", key, ": more than ", kMaxValues,
                                                     " values (aliases expand too far)"));
    }
    --budget;
    if (f.depth > kMaxDepth) {
      return absl::InvalidArgumentError(
          absl::StrCat("yaml: ", key, ": nested deeper than ", kMaxDepth, " levels"));
    }
    switch (f.node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        *f.out = nullptr;
        break;
      case YAML::NodeType::Scalar:
        *f.out = scalarToJson(f.node);
        break;
      case YAML::NodeType::Sequence: {
        // Sized first, so the element addresses handed to the stack stay valid.
        *f.out = Json::array();
        f.out->get_ref<Json::array_t&>().resize(f.node.size());
        size_t i = 0;
        for (const auto& e : f.node) stack.push_back({e, &(*f.out)[i++], f.depth + 1});
        break;
      }
      case YAML::NodeType::Map: {
        *f.out = Json::object();
        for (const auto& kv : f.node) {
          // Object members live in a std::map: their addresses survive later insertions.
          Json& slot = (*f.out)[kv.first.as<std::string>()];
          stack.push_back({kv.second, &slot, f.depth + 1});
        }
        break;
      }
    }
  }
  return absl::OkStatus();
}

absl::Status readJob(const YAML::Node& n, const std::string& name, size_t& budget, JobConfig& job) {
  const std::string path = "jobs." + name + ".";
  if (absent(n)) return absl::OkStatus();  // a name with nothing under it: a disabled job
  if (!n.IsMap()) return typeError(n, "jobs." + name, "mapping");
  struct TextKey {
    const char* key;
    std::string* out;
  };
  for (const TextKey& k : {TextKey{"schedule", &job.ScheduleText}, TextKey{"type", &job.Type},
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
    if (auto s = yamlToJson(params, path + "params", budget, job.Params); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<CronConfig> parseCronYAMLText(const std::string& text) {
  CronConfig c;
  size_t budget = kMaxValues;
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
        if (auto s = readJob(kv.second, name, budget, job); !s.ok()) return s;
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
}  // namespace

absl::StatusOr<absl::TimeZone> ResolveZone(const std::string& name) {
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
std::optional<absl::Duration> ParseDelay(const std::string& text) {
  std::string t = absl::StrReplaceAll(text, {{"\xC2\xB5s", "us"}, {"\xCE\xBCs", "us"}});
  if (absl::StrContains(t, "inf")) return std::nullopt;
  absl::Duration d;
  if (!absl::ParseDuration(t, &d)) return std::nullopt;
  return d;
}

absl::StatusOr<CronConfig> parseCronConfig(const std::string& text) {
  auto parsed = parseCronYAMLText(text);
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
  return parseCronConfig(*text);
}

std::vector<ScheduleProblem> ResolveSchedules(CronConfig& cfg) {
  std::vector<ScheduleProblem> problems;
  for (auto& [name, job] : cfg.Jobs) {
    if (!job.Enabled) continue;
    auto sched = ParseSchedule(job.ScheduleText, cfg.location);
    if (!sched.ok()) {
      problems.push_back({name, sched.status()});
      job.Enabled = false;
      continue;
    }
    job.parsedSchedule = std::make_shared<const Schedule>(*std::move(sched));
  }
  return problems;
}

}  // namespace trevik::cron
