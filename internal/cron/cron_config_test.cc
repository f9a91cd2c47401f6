// Reading cron.yaml: defaults, every key, the errors of bad files, zones and pause texts, and
// the schedules of enabled jobs.
#include "internal/cron/cron_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace trevik::cron {
namespace {

using ::testing::HasSubstr;
using trevik::testing::AliasBomb;
using trevik::testing::TempDir;
using trevik::testing::WriteFile;
using Json = nlohmann::json;

// CivilSecond normalises fields that run past their unit, so month 13 would silently become
// January of the next year instead of failing the test.
absl::Time UTC(int y, int mo, int d, int h, int mi, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

// nlohmann::json keeps object keys sorted by default, so the expected strings list keys
// alphabetically, not in the order of the YAML. Arrays keep their order.
std::string dump(const Json& v) { return v.dump(); }

TEST(LoadCronConfigTest, DefaultsForAFileWithOnlyJobs) {
  TempDir dir;
  // The job sets nothing but its type, so everything checked below comes from the loader's own
  // defaults.
  WriteFile(dir / "cron.yaml", "jobs:\n  a:\n    type: http\n");
  auto c = loadCronConfig(dir / "cron.yaml");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->Timezone, "UTC");
  EXPECT_EQ(c->location, absl::UTCTimeZone());
  EXPECT_EQ(c->Retry.MaxAttempts, 3);
  // The delay is held twice: as the text of the file and as the parsed duration. Both must carry
  // the default.
  EXPECT_EQ(c->Retry.Delay, "5m");
  EXPECT_EQ(c->Retry.delayDur, absl::Minutes(5));
  EXPECT_EQ(c->HistoryDays, 7);
  ASSERT_EQ(c->Jobs.size(), 1u);
  EXPECT_FALSE(c->Jobs.at("a").Enabled);
}

TEST(LoadCronConfigTest, ReadsEveryJobKey) {
  TempDir dir;
  // Values that are easy to misread are mixed in on purpose: a header with no value, which must
  // read as an empty string, and quoted digits ("3", "007"), which must stay text although their
  // unquoted neighbours become numbers.
  WriteFile(dir / "cron.yaml", R"(timezone: Europe/Paris
retry:
  max_attempts: 5
  delay: 1h30m
history_days: 14
jobs:
  digest:
    schedule: "0 8 * * 1-5"
    type: query_email
    enabled: true
    query: SELECT 1
    group_by: user_id
    template: daily
  ping:
    type: http
    method: POST
    url: http://127.0.0.1:1/x
    headers:
      content-type: application/json
      x-empty:
    body: '{"a":1}'
  call:
    type: service
    service: db
    action: query
    params:
      query: SELECT ?
      args: [1, 2.5, "3", true, null]
      nested: {k: v, n: -4}
      quoted: "007"
)");
  auto c = loadCronConfig(dir / "cron.yaml");
  ASSERT_TRUE(c.ok()) << c.status();
  absl::TimeZone paris;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Paris", &paris));
  EXPECT_EQ(c->location, paris);
  EXPECT_EQ(c->Retry.MaxAttempts, 5);
  // 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(c->Retry.delayDur, absl::Minutes(90));
  EXPECT_EQ(c->HistoryDays, 14);
  const JobConfig& d = c->Jobs.at("digest");
  EXPECT_EQ(d.Schedule, "0 8 * * 1-5");
  EXPECT_EQ(d.Type, "query_email");
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.Query, "SELECT 1");
  EXPECT_EQ(d.GroupBy, "user_id");
  EXPECT_EQ(d.Template, "daily");
  const JobConfig& p = c->Jobs.at("ping");
  EXPECT_EQ(p.Method, "POST");
  EXPECT_EQ(p.URL, "http://127.0.0.1:1/x");
  EXPECT_EQ(p.Body, "{\"a\":1}");
  EXPECT_EQ(p.Headers, (std::map<std::string, std::string>{{"content-type", "application/json"},
                                                           {"x-empty", ""}}));
  const JobConfig& s = c->Jobs.at("call");
  EXPECT_EQ(s.Service, "db");
  EXPECT_EQ(s.Action, "query");
  // Comparing the dumped text checks types as well as values: 1 and "3" differ by their quotes,
  // and "007" would lose its zeros if it were read as a number.
  EXPECT_EQ(dump(s.Params),
            R"({"args":[1,2.5,"3",true,null],"nested":{"k":"v","n":-4},"query":"SELECT ?",)"
            R"("quoted":"007"})");
}

// Each case must fail to load with a message that names the offending key by its full path, such
// as jobs.a.enabled, or the offending zone. Quoted scalars are refused where a number or a boolean
// is wanted, so "3" is not taken for 3.
TEST(LoadCronConfigTest, BadFilesFailWithTheReaderMessage) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // substring of the error
  };
  const Case cases[] = {
      {"broken yaml", "jobs: [\n", "yaml: "},
      {"text for max_attempts", "retry:\n  max_attempts: soon\n", "retry.max_attempts"},
      {"quoted max_attempts", "retry:\n  max_attempts: \"3\"\n", "retry.max_attempts"},
      {"fraction for history_days", "history_days: 1.5\n", "history_days"},
      {"quoted enabled", "jobs:\n  a:\n    enabled: \"true\"\n", "jobs.a.enabled"},
      {"jobs as a list", "jobs:\n  - a\n", "jobs"},
      {"headers as a list", "jobs:\n  a:\n    headers: [x]\n", "jobs.a.headers"},
      {"params as text", "jobs:\n  a:\n    params: x\n", "jobs.a.params"},
      {"retry as text", "retry: often\n", "retry"},
      {"top level list", "- a\n", "cron.yaml"},
      {"unknown zone", "timezone: Mars/Olympus\n",
       "invalid timezone Mars/Olympus: unknown time zone Mars/Olympus"},
      {"zone outside the database", "timezone: ../../etc/passwd\n",
       "invalid timezone ../../etc/passwd: "},
      // The zone library's own prefixes would reach files and zones outside the database.
      {"file prefix", "timezone: \"file:/etc/localtime\"\n",
       "invalid timezone file:/etc/localtime: invalid location name"},
      {"libc prefix", "timezone: \"libc:localtime\"\n",
       "invalid timezone libc:localtime: invalid location name"},
      {"fixed offset", "timezone: \"Fixed/UTC+05:30:00\"\n",
       "invalid timezone Fixed/UTC+05:30:00: invalid location name"},
      {"absolute path", "timezone: /usr/share/zoneinfo/UTC\n", "invalid location name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the file of one round from being read in the next.
    TempDir dir;
    WriteFile(dir / "cron.yaml", c.yaml);
    auto got = loadCronConfig(dir / "cron.yaml");
    // An ASSERT leaves the whole test, so the cases after a file that unexpectedly loads do not
    // run; SCOPED_TRACE tells which case it was.
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.want));
  }
  TempDir dir;
  // Nothing was written to this directory, so the error has to come from opening the file and
  // carry the system's own text.
  auto missing = loadCronConfig(dir / "nope.yaml");
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr("No such file"));
}

// The counterpart of the refused names above: a plus sign, digits, hyphens, underscores and two
// slashes all occur in real zone names and have to pass whatever check turns away paths and
// prefixes.
TEST(LoadCronConfigTest, TimeZonesByName) {
  for (const char* name : {"UTC", "Local", "Europe/Paris", "America/New_York", "Etc/GMT+5",
                           "America/Port-au-Prince", "America/Argentina/Buenos_Aires"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    WriteFile(dir / "cron.yaml", std::string("timezone: ") + name + "\n");
    auto c = loadCronConfig(dir / "cron.yaml");
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_EQ(c->Timezone, name);
    // Local depends on the machine running the test, so the expected zone is asked for at run time
    // instead of being written down.
    if (std::string(name) == "Local") {
      EXPECT_EQ(c->location, absl::LocalTimeZone());
    }
    if (std::string(name) == "America/New_York") {
      // In mid-January New York is on standard time, five hours behind UTC, or -18000 seconds. A
      // summer date would give four hours.
      EXPECT_EQ(c->location.At(UTC(2025, 1, 15, 12, 0)).offset, -5 * 3600);
    }
  }
}

// A delay that cannot be read does not fail the load; it falls back to the default of five
// minutes. That covers a number without a unit ("5"), "inf" and plain words. Zero needs no unit,
// and a negative delay is kept as it stands.
TEST(LoadCronConfigTest, DelayTexts) {
  struct Case {
    const char* delay;
    absl::Duration want;
  };
  const Case cases[] = {
      {"soon", absl::Minutes(5)},
      {"0s", absl::ZeroDuration()},
      {"0", absl::ZeroDuration()},
      {"30s", absl::Seconds(30)},
      {"1.5h", absl::Minutes(90)},
      {"1h30m", absl::Minutes(90)},
      {"-2m", absl::Minutes(-2)},
      {"250ms", absl::Milliseconds(250)},
      {"7\xC2\xB5s", absl::Microseconds(7)},
      {"5", absl::Minutes(5)},
      {"inf", absl::Minutes(5)},
      {"'\"\"'", absl::Minutes(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    TempDir dir;
    // The text goes in without added quotes, so 0 and 5 are plain YAML numbers here and must still
    // be accepted as delays.
    WriteFile(dir / "cron.yaml", std::string("retry:\n  delay: ") + c.delay + "\n");
    auto cfg = loadCronConfig(dir / "cron.yaml");
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    EXPECT_EQ(cfg->Retry.delayDur, c.want);
  }
}

// Nine levels of nine aliases each: 646 bytes that name 387 million values.
std::string JobsAliasBomb() {
  return "jobs:\n  j:\n    type: service\n    params:\n" + AliasBomb("      ", 9, 9);
}

// Expanded into JSON, each use of an alias becomes a full copy, so the length of the text says
// little about the size of the result. The limits must therefore apply to the expanded values and
// to the depth, not to the bytes read.
TEST(LoadCronConfigTest, AliasesAndNestingAreBounded) {
  auto bomb = ParseCronConfig(JobsAliasBomb());
  ASSERT_FALSE(bomb.ok());
  EXPECT_THAT(std::string(bomb.status().message()), HasSubstr("an alias counts at each use"));

  // The 300 opening brackets are matched by 300 closing ones, so the YAML is well formed and only
  // its depth can make it fail.
  std::string deep =
      "jobs:\n  j:\n    params:\n      k: " + std::string(300, '[') + std::string(300, ']') + "\n";
  auto nested = ParseCronConfig(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_THAT(std::string(nested.status().message()), HasSubstr("nesting deeper than"));

  // Aliases that stay small are fine, and expand to copies.
  auto small =
      ParseCronConfig("jobs:\n  j:\n    params:\n      a: &v {n: 1, list: [1, 2]}\n      b: *v\n");
  ASSERT_TRUE(small.ok()) << small.status();
  EXPECT_EQ(dump(small->Jobs.at("j").Params),
            R"({"a":{"list":[1,2],"n":1},"b":{"list":[1,2],"n":1}})");
}

TEST(ResolveSchedulesTest, EnabledJobsGetTheirScheduleInTheFileZone) {
  // One job for each outcome: a valid schedule, an enabled job whose minute is out of range, and a
  // job left disabled whose schedule text would not parse.
  auto c = ParseCronConfig(R"(timezone: Europe/Paris
jobs:
  good: {schedule: "0 9 * * *", type: http, enabled: true}
  bad: {schedule: "61 * * * *", type: http, enabled: true}
  off: {schedule: "not even parsed", type: http}
)");
  ASSERT_TRUE(c.ok()) << c.status();
  // Works on the config in place: it fills in the schedule of each job that parses, switches off
  // an enabled job whose schedule does not, and reports that job. The checks below read the
  // changed config.
  auto problems = ResolveSchedules(*c);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Job, "bad");
  // The parser treats a single value as a range whose start and end are equal, hence 61-61. The
  // field name in front is added by ParseSchedule.
  EXPECT_EQ(problems[0].Error.message(), "minute: value out of range [0-59]: 61-61");
  EXPECT_FALSE(c->Jobs.at("bad").Enabled);
  EXPECT_FALSE(c->Jobs.at("bad").schedule);
  // A disabled job is passed over before its schedule is parsed, which is why its bad text is not
  // among the problems.
  EXPECT_FALSE(c->Jobs.at("off").schedule);
  ASSERT_TRUE(c->Jobs.at("good").schedule);
  // 09:00 in Paris on 2 July is 07:00 UTC.
  EXPECT_EQ(c->Jobs.at("good").schedule->Next(UTC(2025, 7, 1, 10, 0, 30)), UTC(2025, 7, 2, 7, 0));
}

}  // namespace
}  // namespace trevik::cron
