// Loading every app's cron.yaml, the scan, runs with attempts and pauses in a bounded set of
// workers, the history with its bounds and the actions, driven by a hand-moved clock so
// nothing waits for a tick.
#include "cmd/trevik/cron/manager.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "absl/strings/str_join.h"
#include "absl/synchronization/notification.h"
#include "cmd/trevik/cron/actions.h"
#include "cmd/trevik/cron/test_util.h"
#include "internal/protocol/logs.h"

namespace trevik::cron_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::AddApp;
using testutil::Eventually;
using testutil::FakeClock;
using testutil::LoadedRegistry;
using testutil::LogCapture;
using testutil::UTC;
using trevik::testing::StandIn;
using trevik::testing::TempDir;
using trevik::testing::WriteFile;

// Holds one test's configuration root, clock, manager and peer. A test writes its apps and sets
// `options` first, then calls Make, which fixes both. Members are destroyed in reverse order, so
// the manager stops while the clock it points to and its directory still exist. A db or event
// server is declared before the Env in a test for the same reason: it has to outlive the runs that
// call it.
struct Env {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(UTC(2025, 1, 15, 10, 0, 30));
  ManagerOptions options;
  std::shared_ptr<CronManager> m;
  std::unique_ptr<CronManagerPeer> peer;

  Env() {
    std::filesystem::create_directories(dir / "apps");
    // The manager gets a bare pointer and does not own the clock; the shared pointer above keeps
    // it alive.
    options.Clock = clock.get();
    // The tick runs on real time, not on this clock, so with an hour between ticks a started loop
    // makes its first scan and then stays quiet for the length of a test.
    options.Tick = absl::Hours(1);
  }
  // Builds the manager from the apps on disk at this moment and loads them, but does not call
  // Start: scans happen when a test calls checkJobs through the peer. An app written later is seen
  // after Reload. Options are copied, so changing them after Make has no effect. A pool left null
  // means the manager has no such service, which is enough for jobs that fail before they need
  // one.
  std::shared_ptr<CronManager> Make(std::shared_ptr<protocol::Pool> db = nullptr,
                                    std::shared_ptr<protocol::Pool> smtp = nullptr,
                                    std::shared_ptr<protocol::Pool> logs = nullptr) {
    m = std::make_shared<CronManager>(LoadedRegistry(dir.path()), dir.path(),
                                      Services{db, smtp, logs}, options);
    peer = std::make_unique<CronManagerPeer>(*m);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(m->Load().ok());
    return m;
  }
  std::string Root() const { return dir.path(); }
};

// --- loading ----------------------------------------------------------------------------

TEST(LoadTest, AppsAreIsolatedAndProblemsAreWarnings) {
  // A fault is contained at the level where it occurs: a bad schedule costs one job its schedule,
  // while broken YAML or an unknown zone costs the whole app its entry. In neither case does Load
  // fail or another app lose anything.
  Env env;
  // Has to exist before Make, because the warnings are written while Load runs.
  LogCapture log;
  AddApp(env.Root(), "alpha", R"(jobs:
  good:
    schedule: "*/5 * * * *"
    type: http
    enabled: true
  bad:
    schedule: "61 * * * *"
    type: http
    enabled: true
  off:
    schedule: "not even parsed"
    type: http
  empty:
)");
  // The sequence is never closed, so the parser itself fails and no job of this app can be read.
  AddApp(env.Root(), "broken", "jobs: [\n");
  AddApp(env.Root(), "lost", "timezone: Mars/Olympus\njobs:\n  a:\n    type: http\n");
  AddApp(env.Root(), "quiet", "", /*withCron=*/false);
  auto m = env.Make();

  const std::string text = log.Text();
  // A single value is treated as a range of one, which is why 61 appears as 61-61 in the message.
  EXPECT_THAT(text, HasSubstr("[cron] warning: alpha/bad invalid schedule: minute: value out of "
                              "range [0-59]: 61-61"));
  // The count includes the job with the bad schedule, the disabled one and the one with an empty
  // body; being unable to run on schedule does not remove a job from the app.
  EXPECT_THAT(text, HasSubstr("[cron] loaded alpha: 4 jobs"));
  EXPECT_THAT(text, HasSubstr("[cron] warning: cannot load broken: yaml: "));
  EXPECT_THAT(text, HasSubstr("[cron] warning: cannot load lost: invalid timezone Mars/Olympus: "
                              "unknown time zone Mars/Olympus"));
  // Having no cron.yaml is a normal state, so the app is left out without a word in the log.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("quiet")));
  // The schedule of a disabled job is not parsed, so its nonsense text gives no warning. Enabling
  // such a job is what would bring the error to light.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("off invalid schedule")));

  EXPECT_FALSE(env.peer->config("broken"));
  EXPECT_FALSE(env.peer->config("lost"));
  EXPECT_FALSE(env.peer->config("quiet"));
  auto alpha = env.peer->config("alpha");
  ASSERT_TRUE(alpha);
  ASSERT_TRUE(alpha->Jobs.at("good").schedule);
  EXPECT_EQ(env.peer->nextRun("alpha", "good"), UTC(2025, 1, 15, 10, 5));
  // A job whose schedule cannot be parsed is switched off as well, although its file says enabled:
  // true.
  EXPECT_FALSE(alpha->Jobs.at("bad").Enabled);
  EXPECT_FALSE(alpha->Jobs.at("bad").schedule);
  EXPECT_FALSE(alpha->Jobs.at("off").schedule);
  // The outer optional tells whether the job exists; a job that exists without a planned run holds
  // the zero time instead. Dereferencing here checks the second case, not the first.
  EXPECT_TRUE(cron::IsZeroTime(*env.peer->nextRun("alpha", "off")));
  EXPECT_FALSE(alpha->Jobs.at("empty").Enabled);
  EXPECT_EQ(m->ListJobs().size(), 4u);
}

// The manager keeps one age limit for all apps, max(7, largest history_days). With 3 and 30 it is
// 30; with 3 and 5 the largest is 5, which the floor raises to 7; with 0 and 9 it is 9.
TEST(LoadTest, HistoryDaysIsTheLargestButNeverBelowSeven) {
  struct Case {
    int a, b, want;
  };
  for (const Case& c : {Case{3, 30, 30}, Case{3, 5, 7}, Case{0, 9, 9}}) {
    SCOPED_TRACE(c.want);
    Env env;
    AddApp(env.Root(), "a", "history_days: " + std::to_string(c.a) + "\n");
    AddApp(env.Root(), "b", "history_days: " + std::to_string(c.b) + "\n");
    env.Make();
    EXPECT_EQ(env.peer->historyDays(), c.want);
  }
}

// --- the scan ---------------------------------------------------------------------------

// A db stand-in answering every request with success, counting calls.
struct DBStandIn {
  TempDir dir;
  // Each request takes one off and looks at the value before the subtraction. Set to 1, the first
  // request sees 1 and fails, the second sees 0 and succeeds; later ones see negative values,
  // which also mean success. Atomic, since requests are answered away from the test's thread.
  std::atomic<int> failFirst{0};
  std::unique_ptr<StandIn> standin;
  std::shared_ptr<protocol::Pool> pool;
  DBStandIn() {
    standin = std::make_unique<StandIn>(dir / "db.sock", [this](const protocol::Request& r) {
      if (failFirst.fetch_sub(1) > 0) return protocol::Failure(r.ID, "DB_ERROR", "flaky");
      return protocol::Success(r.ID, Json{{"ok", true}});
    });
    pool = protocol::NewPool(standin->socketPath(), 2);
  }
};

// Four kinds of plan in one app: due each minute, a date that does not exist (30 February), a date
// found in leap years alone, and a matching schedule on a job that is not enabled. The expected
// instants in several tests depend on these exact lines.
const char* kServiceJob = R"(retry:
  max_attempts: 3
  delay: 5m
jobs:
  every:
    schedule: "* * * * *"
    type: service
    service: db
    action: ping
    enabled: true
  never:
    schedule: "0 0 30 2 *"
    type: service
    service: db
    action: ping
    enabled: true
  leap:
    schedule: "0 0 29 2 *"
    type: service
    service: db
    action: ping
    enabled: true
  off:
    schedule: "* * * * *"
    type: service
    service: db
    action: ping
)";

// Follows the planned instant through three scans: one before it (nothing starts, plan kept), one
// ten seconds after it (one start, plan moves a minute), and one that comes several minutes late.
TEST(CheckJobsTest, DueJobsStartOnceAndMoveOn) {
  DBStandIn db;
  Env env;
  AddApp(env.Root(), "app", kServiceJob);
  env.clock->Set(UTC(2025, 3, 1, 10, 0, 30));
  auto m = env.Make(db.pool);
  auto next = [&](const char* job) { return *env.peer->nextRun("app", job); };
  EXPECT_EQ(next("every"), UTC(2025, 3, 1, 10, 1));
  EXPECT_TRUE(cron::IsZeroTime(next("never")));
  EXPECT_TRUE(cron::IsZeroTime(next("leap")));  // 29 February 2028 is beyond the search window

  // Ten seconds before the planned 10:01, so the scan must neither start the job nor plan it anew.
  env.clock->Set(UTC(2025, 3, 1, 10, 0, 50));
  env.peer->checkJobs();
  EXPECT_EQ(next("every"), UTC(2025, 3, 1, 10, 1));

  // At 10:01:10 the plan of 10:01 has passed. The next run is searched from now, which gives
  // 10:02.
  env.clock->Set(UTC(2025, 3, 1, 10, 1, 10));
  env.peer->checkJobs();
  EXPECT_EQ(next("every"), UTC(2025, 3, 1, 10, 2));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 1; }));

  // A late scan starts the job once; missed minutes are not caught up.
  env.clock->Set(UTC(2025, 3, 1, 10, 7, 40));
  env.peer->checkJobs();
  EXPECT_EQ(next("every"), UTC(2025, 3, 1, 10, 8));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 2; }));
  // The history already has two records, but a wrong extra start would work in the background and
  // show up a little later. The pause gives it time to appear before the count is taken as final.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto h = m->GetHistory("", "", 50);
  ASSERT_EQ(h.size(), 2u);
  for (const auto& e : h) EXPECT_EQ(e.JobName, "every");
  // Counts at the receiving end too, so an attempt that reached the db without leaving a record
  // would be noticed.
  EXPECT_EQ(db.standin->Received().size(), 2u);
}

TEST(CheckJobsTest, ZeroNextRunNeverStartsAndIsSearchedAgain) {
  DBStandIn db;
  Env env;
  AddApp(env.Root(), "app", kServiceJob);
  env.clock->Set(UTC(2025, 3, 1, 10, 0, 30));
  auto m = env.Make(db.pool);
  // Twenty steps of 30 s move the clock from 10:00:30 to 10:10:30. The zero time is year 1, long
  // before any of these instants, so a scan that merely compared nextRun with now would start
  // `never`, `leap` and `off` each time.
  for (int i = 0; i < 20; ++i) {
    env.clock->Advance(absl::Seconds(30));
    env.peer->checkJobs();
  }
  // Two years later the leap day comes within the window: it gets a real next run.
  env.clock->Set(UTC(2027, 3, 15, 0, 0));
  env.peer->checkJobs();
  // From 15 March 2027 the leap day is 351 days away. The plan changes from zero to a real instant
  // without a reload, because a scan repeats the search for enabled jobs that have none.
  EXPECT_EQ(env.peer->nextRun("app", "leap"), UTC(2028, 2, 29, 0, 0));
  EXPECT_TRUE(cron::IsZeroTime(*env.peer->nextRun("app", "never")));
  EXPECT_TRUE(cron::IsZeroTime(*env.peer->nextRun("app", "off")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& e : m->GetHistory("", "", 1000)) EXPECT_EQ(e.JobName, "every");
}

// Three jobs separate the reasons for keeping or dropping a plan: one that stays as it is, one
// whose schedule text changes, and one whose hour makes a change of zone visible.
TEST(ReloadTest, UnchangedSchedulesKeepTheirPlannedRunChangedOnesStartFromNow) {
  Env env;
  const std::string jobs = R"(jobs:
  same:
    schedule: "*/5 * * * *"
    type: http
    enabled: true
  moved:
    schedule: "*/5 * * * *"
    type: http
    enabled: true
  zoned:
    schedule: "0 12 * * *"
    type: http
    enabled: true
)";
  AddApp(env.Root(), "app", jobs);
  env.Make();
  ASSERT_EQ(env.peer->nextRun("app", "same"), UTC(2025, 1, 15, 10, 5));
  ASSERT_EQ(env.peer->nextRun("app", "zoned"), UTC(2025, 1, 15, 12, 0));

  // Due but not yet scanned when the signal comes: the planned run must not be skipped.
  env.clock->Set(UTC(2025, 1, 15, 10, 6, 0));
  std::string changed = jobs;
  changed.replace(changed.find("*/5", changed.find("moved")), 3, "*/7");
  // Writing the default zone out explicitly is not a change: the plans of `same` and `zoned`
  // survive, so it is the effective zone that counts and not the text of the file.
  AddApp(env.Root(), "app", "timezone: UTC\n" + changed);
  env.m->Reload();
  // Still 10:05 although the clock says 10:06. The plan stays overdue, and the next scan will
  // start the job; planning from now would give 10:10 and lose that run.
  EXPECT_EQ(env.peer->nextRun("app", "same"), UTC(2025, 1, 15, 10, 5));
  // Minutes divisible by 7 are 0, 7, 14 and so on, so the first one after 10:06 is 10:07.
  EXPECT_EQ(env.peer->nextRun("app", "moved"), UTC(2025, 1, 15, 10, 7));
  EXPECT_EQ(env.peer->nextRun("app", "zoned"), UTC(2025, 1, 15, 12, 0));

  // Another zone moves every job's minutes, even with the same schedule text.
  AddApp(env.Root(), "app", "timezone: Europe/Paris\n" + changed);
  env.m->Reload();
  EXPECT_EQ(env.peer->nextRun("app", "zoned"), UTC(2025, 1, 15, 11, 0));  // noon in Paris
  // Here the overdue 10:05 is given up. The new zone counts as a change even for a schedule that
  // matches the same instants in both zones, so the job is planned from 10:06 and gets 10:10.
  EXPECT_EQ(env.peer->nextRun("app", "same"), UTC(2025, 1, 15, 10, 10));
  EXPECT_EQ(env.peer->config("app")->Timezone, "Europe/Paris");
}

// --- runs -------------------------------------------------------------------------------

struct EventLog {
  TempDir dir;
  std::unique_ptr<StandIn> standin = std::make_unique<StandIn>(dir / "logs.sock");
  std::shared_ptr<protocol::Pool> pool = protocol::NewPool(standin->socketPath(), 2);

  // The log_event requests of one event type, once `n` events in all have arrived.
  std::vector<protocol::Request> Of(const std::string& type, size_t n) {
    // `n` counts events of every type, so a caller passes the total it expects and then picks one
    // type. Waiting for the total also makes a check for zero events of a type meaningful, since
    // by then the whole run has reported.
    auto all = standin->WaitFor("log_event", n, std::chrono::seconds(10));
    std::vector<protocol::Request> out;
    for (auto& r : all) {
      if (r.StringParam("event_type") == type) out.push_back(r);
    }
    return out;
  }
};

// Has neither schedule nor enabled flag: these jobs go straight to startRun through the peer, past
// the scan and the loaded apps.
cron::JobConfig serviceJob() {
  cron::JobConfig j;
  j.Type = "service";
  j.Service = "db";
  j.Action = "ping";
  return j;
}

// An app configuration with nothing but a retry policy. The delay is set as a duration because no
// file is parsed here, which also allows pauses of milliseconds.
cron::CronConfig retries(int max, absl::Duration delay) {
  cron::CronConfig c;
  c.Retry.MaxAttempts = max;
  c.Retry.delayDur = delay;
  return c;
}

// An unknown type fails inside the job runner without needing a service, so each attempt fails in
// the same way. The run goes from attempt to pause and back until the third failure, which ends it
// as exhausted instead of planning a fourth.
TEST(RunTest, AlwaysFailingJobIsExhausted) {
  EventLog events;
  Env env;
  auto m = env.Make(nullptr, nullptr, events.pool);
  cron::JobConfig job;
  job.Type = "bogus";
  env.peer->startRun("app", "j", job, retries(3, absl::Milliseconds(20)));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("app", "j", 50).size() == 3; }));

  auto h = m->GetHistory("app", "j", 50);
  for (int i = 0; i < 3; ++i) {
    // The history is newest first, so h[2] is attempt 1 and h[0] is attempt 3.
    const JobExecution& e = h[2 - i];  // newest first
    EXPECT_EQ(e.Attempt, i + 1);
    EXPECT_FALSE(e.Success);
    EXPECT_EQ(e.Error, "unknown job type: bogus");
    EXPECT_EQ(e.Result, "");
  }
  // Three failures plus one exhausted event make four. The last failed attempt reports both: its
  // own failure and the end of the run.
  auto failed = events.Of("cron_job_failed", 4);
  auto exhausted = events.Of("cron_job_exhausted", 4);
  ASSERT_EQ(failed.size(), 3u);
  ASSERT_EQ(exhausted.size(), 1u);
  // Collected in a set because the events may arrive in another order than the attempts were made.
  std::set<double> attempts;
  for (const auto& r : failed) {
    EXPECT_EQ(r.StringParam("app_id"), "app");
    EXPECT_EQ((*r.Param("data"))["error"], "unknown job type: bogus");
    EXPECT_EQ((*r.Param("data"))["job"], "j");
    attempts.insert((*r.Param("data"))["attempt"].get<double>());
  }
  EXPECT_EQ(attempts, (std::set<double>{1, 2, 3}));
  const Json& data = *exhausted[0].Param("data");
  EXPECT_EQ(data, (Json{{"job", "j"}, {"attempts", 3.0}, {"error", "unknown job type: bogus"}}));
  EXPECT_EQ(exhausted[0].TimeoutMs, 5000);
}

TEST(RunTest, FailOnceThenSucceed) {
  EventLog events;
  DBStandIn db;
  // Set before the run starts, so that exactly its first call fails.
  db.failFirst = 1;
  Env env;
  auto m = env.Make(db.pool, nullptr, events.pool);
  env.peer->startRun("app", "j", serviceJob(), retries(3, absl::Milliseconds(10)));
  ASSERT_TRUE(Eventually([&] {
    auto h = m->GetHistory("", "", 50);
    return !h.empty() && h[0].Success;
  }));
  auto h = m->GetHistory("", "", 50);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Attempt, 1);
  EXPECT_FALSE(h[1].Success);
  // The error text is the code and the message of the db's answer, joined by a colon.
  EXPECT_EQ(h[1].Error, "DB_ERROR: flaky");
  EXPECT_EQ(h[0].Attempt, 2);
  EXPECT_TRUE(h[0].Success);
  EXPECT_EQ(h[0].Result, R"({"ok":true})");
  EXPECT_EQ(h[0].Error, "");
  // The run sends two events in all, the failure of attempt 1 and the success of attempt 2. A run
  // that succeeds in the end sends no exhausted event, as the last check shows.
  auto success = events.Of("cron_job_success", 2);
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(*success[0].Param("data"),
            (Json{{"job", "j"}, {"attempt", 2.0}, {"result", R"({"ok":true})"}}));
  EXPECT_EQ(events.Of("cron_job_failed", 2).size(), 1u);
  EXPECT_EQ(events.Of("cron_job_exhausted", 2).size(), 0u);
}

// A maximum of 1, 0 or -2 leads to a single attempt, never to none. The pause is five minutes
// while the wait for events is ten seconds, so the exhausted event can arrive in time only if the
// run ended right after its first attempt.
TEST(RunTest, FewAttemptsMeanOneAttempt) {
  for (int max : {1, 0, -2}) {
    SCOPED_TRACE(max);
    EventLog events;
    Env env;
    auto m = env.Make(nullptr, nullptr, events.pool);
    cron::JobConfig job;
    job.Type = "HTTP";  // case matters
    env.peer->startRun("app", "j", job, retries(max, absl::Minutes(5)));
    auto exhausted = events.Of("cron_job_exhausted", 2);
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ((*exhausted[0].Param("data"))["attempts"], 1.0);
    auto h = m->GetHistory("", "", 50);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Error, "unknown job type: HTTP");
  }
}

TEST(RunTest, NegativeMaxAttemptsFromTheFileIsReported) {
  Env env;
  LogCapture log;
  AddApp(env.Root(), "app", "retry:\n  max_attempts: -2\njobs:\n  j:\n    type: x\n");
  auto m = env.Make();
  // The value stays as written in the file. Load warns about it, and it is the run that treats it
  // as one attempt.
  EXPECT_EQ(env.peer->config("app")->Retry.MaxAttempts, -2);
  EXPECT_TRUE(log.Has("[cron] warning: app: retry.max_attempts -2 is below 1"));
  // The job has no schedule and is not enabled, so a trigger is what can start it.
  ASSERT_TRUE(m->TriggerJob("app", "j").ok());
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 1; }));
}

TEST(RunTest, WithoutLogsPoolNoEventIsSent) {
  EventLog events;  // running, but not given to the manager
  Env env;
  auto m = env.Make();
  cron::JobConfig job;
  job.Type = "bogus";
  env.peer->startRun("app", "j", job, retries(2, absl::ZeroDuration()));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 2; }));
  // Stop comes first so that no run can begin another report, then the reports under way are
  // waited for. Without both, an empty list might just mean that an event had not arrived yet.
  m->Stop();
  protocol::WaitForReports();
  EXPECT_TRUE(events.standin->Received().empty());
}

// A db stand-in whose calls wait until released, noting the order in which they arrived and
// the most that were inside at once.
struct HeldDB {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so later calls pass straight through. Tests rely on this: runs that were
  // still waiting at the time of Release reach the db afterwards and must not block.
  bool released = false;
  int inside = 0, maxInside = 0;
  std::vector<std::string> arrived;
  std::unique_ptr<StandIn> standin;
  std::shared_ptr<protocol::Pool> pool;
  HeldDB() {
    standin = std::make_unique<StandIn>(dir / "db.sock", [this](const protocol::Request& r) {
      std::unique_lock lock(mu);
      arrived.push_back(r.Action);
      // The call counts itself before the comparison, so maxInside is 1 and not 0 after a single
      // call.
      maxInside = std::max(maxInside, ++inside);
      // WaitInside and the held calls share one condition variable, so notify_all is needed:
      // waking one waiter might pick a held call and leave the test waiting.
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --inside;
      return protocol::Success(r.ID, Json::object());
    });
    pool = protocol::NewPool(standin->socketPath(), 2);
  }
  // A test that leaves early on a failed ASSERT has not called Release. Without this the server
  // would be torn down with calls still waiting on the condition.
  ~HeldDB() { Release(); }
  // Waits for exactly `n` calls inside, not at least `n`, and gives up with false after ten
  // seconds.
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == n; });
  }
  // The flag is changed under the mutex the waiters use, so it cannot change between a waiter's
  // check and its going to sleep, and no wake-up is lost.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(RunTest, RunsOverlapAndHoldNoLockWhileWorking) {
  HeldDB db;
  Env env;
  AddApp(env.Root(), "app", "jobs:\n  j:\n    type: service\n    service: db\n    action: a\n");
  auto m = env.Make(db.pool);
  // The three starts of one job are not merged: merging applies to a run still waiting in line,
  // and with 32 slots each run is handed over before the next trigger comes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->TriggerJob("app", "j").ok());
  ASSERT_TRUE(db.WaitInside(3));
  // All three runs are inside their job: the locks are free for everything else.
  EXPECT_EQ(m->ListJobs().size(), 1u);
  // A record is written when an attempt ends, so three attempts at work leave the history empty.
  EXPECT_TRUE(m->GetHistory("", "", 50).empty());
  // The attempts cannot end before Release, which comes later on this same thread. If one of them
  // held a lock that the scan or the cleaning needs, the test would hang here.
  env.peer->checkJobs();
  env.peer->cleanHistory();
  db.Release();
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 3; }));
}

TEST(RunTest, BoundedWorkersTakeRunsInOrderAndMergeWaitingStarts) {
  HeldDB db;
  Env env;
  env.options.MaxConcurrentRuns = 1;
  AddApp(env.Root(), "app", R"(retry: {max_attempts: 1}
jobs:
  a: {type: service, service: db, action: a}
  b: {type: service, service: db, action: b}
  c: {type: service, service: db, action: c}
)");
  auto m = env.Make(db.pool);
  ASSERT_TRUE(m->TriggerJob("app", "a").ok());
  // Makes sure `a` has the one worker before anything else is started; the counts below depend on
  // it.
  ASSERT_TRUE(db.WaitInside(1));
  // a works; b and c wait in line (nothing is handed over beyond the free workers), the second
  // b and c merged into the ones still waiting.
  for (const char* job : {"b", "c", "b", "c"}) ASSERT_TRUE(m->TriggerJob("app", job).ok());
  EXPECT_EQ(env.peer->merged(), 2u);
  EXPECT_EQ(env.peer->waiting(), 2u);
  db.Release();
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 3; }));
  // `arrived` and `maxInside` are written by the server's threads under this mutex.
  std::lock_guard lock(db.mu);
  EXPECT_EQ(db.arrived, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(db.maxInside, 1);
}

// With two apps the fair share of two slots is one each. When the first of a1 and a2 ends, app a
// still holds one slot, its share, so the free slot goes to b1 even though a3 and a4 were started
// earlier. In order of starting alone, b1 would have come last.
TEST(RunTest, FreeSlotsGoToTheAppsInTurn) {
  HeldDB db;
  Env env;
  env.options.MaxConcurrentRuns = 2;
  AddApp(env.Root(), "a", R"(retry: {max_attempts: 1}
jobs:
  a1: {type: service, service: db, action: a1}
  a2: {type: service, service: db, action: a2}
  a3: {type: service, service: db, action: a3}
  a4: {type: service, service: db, action: a4}
)");
  AddApp(env.Root(), "b", R"(retry: {max_attempts: 1}
jobs:
  b1: {type: service, service: db, action: b1}
)");
  auto m = env.Make(db.pool);
  // a holds both slots, two more of its runs wait, then b's.
  for (const char* job : {"a1", "a2"}) ASSERT_TRUE(m->TriggerJob("a", job).ok());
  // Both slots must be taken before the other starts, or b1 could find a free slot and the order
  // would prove nothing.
  ASSERT_TRUE(db.WaitInside(2));
  for (const char* job : {"a3", "a4"}) ASSERT_TRUE(m->TriggerJob("a", job).ok());
  ASSERT_TRUE(m->TriggerJob("b", "b1").ok());
  EXPECT_EQ(env.peer->waiting(), 3u);
  db.Release();
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 5; }));
  // While b waits, a gets at most its share (one of the two slots): b's run goes before a's
  // last one, which a first-come line would have started first.
  std::lock_guard lock(db.mu);
  // Guards the search below, which would give 5 for an action that never arrived.
  ASSERT_EQ(db.arrived.size(), 5u);
  const auto at = [&](const char* action) {
    return std::find(db.arrived.begin(), db.arrived.end(), action) - db.arrived.begin();
  };
  // Compares b1 with a4 and not with a3: b1 and a3 can work side by side in the two slots and may
  // reach the db in either order.
  EXPECT_LT(at("b1"), at("a4")) << absl::StrJoin(db.arrived, " ");
  EXPECT_EQ(db.maxInside, 2);
}

TEST(RunTest, APauseHoldsNoWorker) {
  HeldDB db;
  // Released from the start, so this db answers at once and merely serves to let the quick jobs
  // succeed.
  db.Release();
  Env env;
  env.options.MaxConcurrentRuns = 1;
  auto m = env.Make(db.pool);
  cron::JobConfig failing;
  failing.Type = "bogus";
  // With one worker, a run pausing for an hour between attempts must leave it to others.
  env.peer->startRun("app", "slow", failing, retries(2, absl::Hours(1)));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("app", "slow", 50).size() == 1; }));
  // Each start has its own job name. With one worker they have to queue, and starts under one name
  // could be merged there, leaving fewer than three runs.
  for (int i = 0; i < 3; ++i)
    env.peer->startRun("app", "quick" + std::to_string(i), serviceJob(),
                       retries(1, absl::ZeroDuration()));
  // One record from the slow job and three from the quick ones. If the pause occupied the worker,
  // the quick runs would not start for an hour.
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("", "", 50).size() == 4; }));
  EXPECT_EQ(m->GetHistory("app", "slow", 50).size(), 1u);
  // Stopping drops the pending retry at once.
  EXPECT_TRUE(m->Stop(absl::Seconds(5)));
  EXPECT_EQ(m->GetHistory("app", "slow", 50).size(), 1u);
}

TEST(RunTest, StopEndsAHangingHTTPAttempt) {
  // A listener that accepts and never answers.
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays zero, so the system picks a free one; getsockname reads it back for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Env env;
  auto m = env.Make();
  cron::JobConfig hang;
  hang.Type = "http";
  hang.URL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // Three attempts without a pause: if a stopped run were retried, the second attempt would follow
  // at once and leave a second record.
  env.peer->startRun("app", "hang", hang, retries(3, absl::ZeroDuration()));
  // The transfer is inside libcurl once the connection is accepted.
  int conn = -1;
  for (int i = 0; i < 1000 && conn < 0; ++i) {
    conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (conn < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(conn, 0);
  // The limit of one http attempt is 30 s, more than the 20 s allowed here. Stop can return true
  // in time only because the transfer is interrupted, not because it timed out.
  EXPECT_TRUE(m->Stop(absl::Seconds(20)));
  auto h = m->GetHistory("", "", 50);
  ASSERT_EQ(h.size(), 1u);  // stopped runs are not retried
  EXPECT_THAT(h[0].Error, HasSubstr("cancelled"));
  ::close(conn);
  ::close(fd);
}

// --- history ----------------------------------------------------------------------------

JobExecution exec(const std::string& app, const std::string& job, absl::Time start) {
  // A finished, successful attempt for the history tests, which hand records to the manager
  // directly instead of running jobs. Start and end are the same instant, so a record has one
  // unambiguous age.
  JobExecution e;
  e.AppID = app;
  e.JobName = job;
  e.StartTime = e.EndTime = start;
  e.Success = true;
  e.Attempt = 1;
  return e;
}

TEST(HistoryTest, CleanDropsRecordsAtOrBeforeTheCutoff) {
  Env env;
  auto m = env.Make();
  const absl::Time now = env.clock->Now();
  const absl::TimeZone local = absl::LocalTimeZone();
  const absl::CivilSecond cs = local.At(now).cs;
  // The limit is seven calendar days back at the same local time of day, not 168 hours: across a
  // change to or from summer time the two differ by an hour. In a UTC zone, 15 January 10:00:30
  // gives 8 January 10:00:30. No app is loaded, so the minimum of seven days applies.
  const absl::CivilDay day = absl::CivilDay(cs) - 7;
  const absl::Time cutoff = local
                                .At(absl::CivilSecond(day.year(), day.month(), day.day(), cs.hour(),
                                                      cs.minute(), cs.second()))
                                .pre;
  env.peer->addExecution(exec("a", "old", cutoff - absl::Hours(1)));
  // Exactly at the cutoff counts as too old; the record one nanosecond younger is the first that
  // stays.
  env.peer->addExecution(exec("a", "edge", cutoff));
  env.peer->addExecution(exec("a", "young", cutoff + absl::Nanoseconds(1)));
  env.peer->addExecution(exec("a", "new", now));
  // Age is applied by this call. Adding a record does not drop old ones by age, so without it the
  // first two would still be listed.
  env.peer->cleanHistory();
  auto h = m->GetHistory("", "", 50);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].JobName, "new");
  EXPECT_EQ(h[1].JobName, "young");
}

TEST(HistoryTest, FiltersAndLimits) {
  Env env;
  auto m = env.Make();
  const absl::Time t = env.clock->Now();
  // Added in this order with start times one second apart. Job a/x has the positions 0, 3, 4 and
  // 6, and the expected lists below name records by these positions.
  const char* order[][2] = {{"a", "x"}, {"b", "x"}, {"a", "y"}, {"a", "x"},
                            {"a", "x"}, {"b", "y"}, {"a", "x"}};
  int i = 0;
  for (auto& [app, job] : order) env.peer->addExecution(exec(app, job, t + absl::Seconds(i++)));
  auto names = [](const std::vector<JobExecution>& h) {
    std::vector<std::string> out;
    for (const auto& e : h)
      out.push_back(e.AppID + "/" + e.JobName + "@" +
                    std::to_string(absl::ToUnixSeconds(e.StartTime) % 10));
    return out;
  };
  // Names use the last digit of the start second. Seven records span fewer than ten seconds, so
  // the digits are distinct; the clock starts on a second ending in 0, so position 6 shows as @6.
  const int base = static_cast<int>(absl::ToUnixSeconds(t) % 10);
  auto at = [&](int k) { return std::to_string((base + k) % 10); };
  EXPECT_EQ(names(m->GetHistory("", "", 2)),
            (std::vector<std::string>{"a/x@" + at(6), "b/y@" + at(5)}));
  // Of the four records of a/x, the limit keeps the newest three: 6, 4 and 3.
  EXPECT_EQ(names(m->GetHistory("a", "x", 3)),
            (std::vector<std::string>{"a/x@" + at(6), "a/x@" + at(4), "a/x@" + at(3)}));
  EXPECT_EQ(names(m->GetHistory("", "y", 50)),
            (std::vector<std::string>{"b/y@" + at(5), "a/y@" + at(2)}));
  EXPECT_EQ(m->GetHistory("b", "", 50).size(), 2u);
  // App names are compared exactly, including case, and an unknown one gives an empty list, not an
  // error.
  EXPECT_EQ(m->GetHistory("A", "", 50).size(), 0u);
  EXPECT_TRUE(m->GetHistory("", "", 0).empty());
  EXPECT_TRUE(m->GetHistory("", "", -3).empty());
}

TEST(HistoryTest, BoundsPerJobInAllAndOnTexts) {
  Env env;
  // Bounds small enough to reach by hand: the first loop exceeds the one per job, the next two the
  // one in all, and the last record the one on texts.
  env.options.MaxHistoryPerJob = 5;
  env.options.MaxHistory = 12;
  env.options.MaxRecordText = 10;
  auto m = env.Make();
  const absl::Time t = env.clock->Now();
  // Attempt numbers 1 to 8 serve as labels: after the eighth record 1, 2 and 3 are gone and 4 to 8
  // remain.
  for (int i = 0; i < 8; ++i) {
    JobExecution e = exec("a", "x", t + absl::Seconds(i));
    e.Attempt = i + 1;
    env.peer->addExecution(e);
  }
  // The job keeps its five newest records.
  auto x = m->GetHistory("a", "x", 100);
  ASSERT_EQ(x.size(), 5u);
  EXPECT_EQ(x.front().Attempt, 8);
  EXPECT_EQ(x.back().Attempt, 4);
  EXPECT_EQ(m->GetHistory("", "x", 100).size(), 5u);
  // Over twelve in all, the oldest records of any job go first.
  for (int i = 0; i < 4; ++i) env.peer->addExecution(exec("b", "y", t));
  // Five records of x, four of y and four of z make thirteen, one over the bound, so x loses
  // attempt 4. Oldest means first added: the y and z records have earlier start times than that
  // one and still stay.
  for (int i = 0; i < 4; ++i) env.peer->addExecution(exec("c", "z", t));
  auto all = m->GetHistory("", "", 100);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.back().JobName, "x");
  EXPECT_EQ(all.back().Attempt, 5);
  EXPECT_EQ(m->GetHistory("a", "x", 100).size(), 4u);
  // Long texts are cut on a character boundary, and say so.
  JobExecution big = exec("d", "w", t);
  // Nine letters and a two-byte character, so byte 10 is the first half of é. The cut moves back
  // to nine bytes to keep the text valid UTF-8. The note appended afterwards is not counted
  // against the bound.
  big.Result = "abcdefghi\xC3\xA9xyz";  // the cut falls inside the two bytes of é
  big.Error = "short";
  env.peer->addExecution(big);
  auto w = m->GetHistory("d", "w", 1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Result, "abcdefghi [cut at 10 bytes]");
  EXPECT_EQ(w[0].Error, "short");
  // A huge limit is the whole history.
  EXPECT_EQ(m->GetHistory("", "", int64_t{1} << 60).size(), 12u);
}

// --- trigger and the loop ---------------------------------------------------------------

TEST(TriggerJobTest, RunsDisabledJobsAndLeavesNextRunAlone) {
  DBStandIn db;
  Env env;
  AddApp(env.Root(), "app", kServiceJob);
  auto m = env.Make(db.pool);
  // Kept to show that a manual start is independent of the plan: after the trigger the scheduled
  // run is still due at the same instant.
  const absl::Time before = *env.peer->nextRun("app", "every");
  EXPECT_EQ(m->TriggerJob("nope", "every").message(), "app not found: nope");
  EXPECT_EQ(m->TriggerJob("app", "nope").message(), "job not found: nope");
  // A trigger ignores the enabled flag, but it does not enable the job, whose next run stays at
  // zero.
  ASSERT_TRUE(m->TriggerJob("app", "off").ok());
  ASSERT_TRUE(m->TriggerJob("app", "every").ok());
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("app", "", 50).size() == 2; }));
  EXPECT_EQ(m->GetHistory("app", "off", 50).size(), 1u);
  EXPECT_TRUE(m->GetHistory("app", "off", 50)[0].Success);
  EXPECT_EQ(env.peer->nextRun("app", "every"), before);
  EXPECT_TRUE(cron::IsZeroTime(*env.peer->nextRun("app", "off")));
}

// Two managers split the question. The first, with its long tick, shows what happens at Start
// alone; the second, with a tick of 20 ms, shows what later ticks add.
TEST(LoopTest, FirstScanAtOnceThenEveryTick) {
  DBStandIn db;
  Env env;
  LogCapture log;
  AddApp(env.Root(), "app", kServiceJob);
  // With an hour between ticks, only the immediate first scan can start the job.
  auto m = env.Make(db.pool);
  // The plan made at load is 10:01; moving the clock to 10:01:30 makes the job due before the loop
  // starts.
  env.clock->Advance(absl::Minutes(1));
  // Thirty days old, far past the seven-day limit, so it would vanish if the first scan cleaned
  // the history.
  env.peer->addExecution(exec("app", "ancient", env.clock->Now() - absl::Hours(24 * 30)));
  m->Start();
  EXPECT_TRUE(log.Has("[cron] scheduler started"));
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("app", "every", 50).size() == 1; }));
  // No cleaning after the first scan.
  EXPECT_EQ(m->GetHistory("app", "ancient", 50).size(), 1u);
  EXPECT_TRUE(m->Stop());

  Env fast;
  AddApp(fast.Root(), "app", kServiceJob);
  fast.options.Tick = absl::Milliseconds(20);
  auto f = fast.Make(db.pool);
  fast.peer->addExecution(exec("app", "ancient", fast.clock->Now() - absl::Hours(24 * 30)));
  f->Start();
  // The disappearance of the old record shows that at least one tick after the first scan has
  // happened. The clock has not moved yet, so no job has started so far.
  ASSERT_TRUE(Eventually([&] { return f->GetHistory("app", "ancient", 50).empty(); }));
  // Each tick scans: moving the clock a minute makes the job due again.
  fast.clock->Advance(absl::Minutes(1));
  ASSERT_TRUE(Eventually([&] { return f->GetHistory("app", "every", 50).size() == 1; }));
  // Moved only after the first run is recorded. Two moves in a row might fall between two scans,
  // and a late scan starts the job just once.
  fast.clock->Advance(absl::Minutes(1));
  ASSERT_TRUE(Eventually([&] { return f->GetHistory("app", "every", 50).size() == 2; }));
  f->Stop();
}

// --- actions ----------------------------------------------------------------------------

std::string encoded(const protocol::Response& r) { return *protocol::Encode(r); }
// The response as a peer reads it off the socket.
protocol::Response wire(const protocol::Response& r) {
  return *protocol::DecodeResponse(encoded(r));
}

protocol::Request req(const std::string& action, Json params = Json()) {
  protocol::Request r = protocol::NewRequest(action, std::move(params));
  // A fixed id, so the expected answers can be written out as complete text.
  r.ID = "req_1";
  // As the server hands them over: every number a double.
  auto decoded = protocol::DecodeRequest(*protocol::Encode(r));
  return *decoded;
}

TEST(ActionsTest, HealthListAndUnknown) {
  Env env;
  // An app without cron.yaml contributes no job. Empty lists go out as null, not as [], in both
  // `list` and `status`.
  AddApp(env.Root(), "plain", "", /*withCron=*/false);
  auto m = env.Make();
  EXPECT_EQ(encoded(Dispatch(*m, req("health"))),
            R"({"id":"req_1","status":"success","result":{"status":"ok"}})");
  EXPECT_EQ(encoded(Dispatch(*m, req("list"))),
            R"({"id":"req_1","status":"success","result":{"jobs":null}})");
  EXPECT_EQ(encoded(Dispatch(*m, req("status"))),
            R"({"id":"req_1","status":"success","result":{"executions":null}})");
  // Action names are matched with their case, so "List" is unknown although "list" exists.
  EXPECT_EQ(encoded(Dispatch(*m, req("List"))),
            R"({"id":"req_1","status":"error","error":{"code":"UNKNOWN_ACTION",)"
            R"("message":"unknown action: List"}})");
}

// On a server loop: health and unknown actions are answered on the calling thread, what takes
// the manager's locks on a worker, and a request the workers cannot take is refused at once.
TEST(ActionsTest, ServeKeepsTheCallersThreadForHealthOnly) {
  Env env;
  AddApp(env.Root(), "plain", "", /*withCron=*/false);
  auto m = env.Make();
  // One worker and room for one waiting request: the smallest group in which a request can be
  // working, waiting or refused.
  base::TaskGroup workers("test-requests", 1, 1);
  struct Answer {
    std::string body;
    std::thread::id thread;
  };
  absl::Mutex mu;
  std::map<std::string, Answer> answers;
  auto serve = [&](const std::string& action, const std::string& id) {
    protocol::Request r = req(action);
    r.ID = id;
    // The id is captured by value, because the callback can run on a worker after this call has
    // returned. The thread it runs on is recorded to tell which path a request took.
    Serve(*m, workers, std::move(r), [&, id](protocol::Response resp) {
      absl::MutexLock lock(&mu);
      answers[id] = {encoded(resp), std::this_thread::get_id()};
    });
  };
  auto answered = [&](const std::string& id) {
    return Eventually([&] {
      absl::MutexLock lock(&mu);
      return answers.count(id) == 1;
    });
  };
  const std::thread::id self = std::this_thread::get_id();
  struct Case {
    std::string action, body;
    bool onCaller;
  };
  for (const Case& c : {
           Case{"health", R"({"id":"health","status":"success","result":{"status":"ok"}})", true},
           Case{"List",
                R"({"id":"List","status":"error","error":{"code":"UNKNOWN_ACTION",)"
                R"("message":"unknown action: List"}})",
                true},
           Case{"list", R"({"id":"list","status":"success","result":{"jobs":null}})", false},
           Case{"status", R"({"id":"status","status":"success","result":{"executions":null}})",
                false},
       }) {
    SCOPED_TRACE(c.action);
    serve(c.action, c.action);
    ASSERT_TRUE(answered(c.action));
    // Taken after `answered` returns, since that locks the same mutex itself and absl::Mutex is
    // not reentrant. It is released at the end of the round, before the next request is served.
    absl::MutexLock lock(&mu);
    EXPECT_EQ(answers[c.action].body, c.body);
    EXPECT_EQ(answers[c.action].thread == self, c.onCaller);
  }
  // The only worker busy and its queue full: the next list is refused, health still answered.
  absl::Notification release;
  std::atomic<bool> busy{false};
  ASSERT_TRUE(workers.TrySubmit([&](std::stop_token) {
    busy = true;
    release.WaitForNotification();
  }));
  // Until the worker has picked the task up, the task itself takes the one waiting place, and the
  // request meant to be queued would be refused.
  ASSERT_TRUE(Eventually([&] { return busy.load(); }));
  serve("list", "queued");
  serve("list", "refused");
  serve("health", "health2");
  {
    absl::MutexLock lock(&mu);
    // Checked without waiting: the refusal and the health answer are given before Serve returns,
    // while the queued request cannot be answered as long as the worker is held.
    ASSERT_EQ(answers.count("refused"), 1u);
    EXPECT_EQ(answers["refused"].body,
              R"({"id":"refused","status":"error","error":{"code":"UNHEALTHY",)"
              R"("message":"too many requests under way"}})");
    EXPECT_EQ(answers.count("health2"), 1u);
    EXPECT_EQ(answers.count("queued"), 0u);
  }
  // Frees the worker, which then takes the waiting request. The lock above had to be released
  // first, because the answer's callback needs it.
  release.Notify();
  ASSERT_TRUE(answered("queued"));
  absl::MutexLock lock(&mu);
  EXPECT_EQ(answers["queued"].body, R"({"id":"queued","status":"success","result":{"jobs":null}})");
}

TEST(ActionsTest, ListShowsNextRunInTheAppZone) {
  Env env;
  // A summer date, so the zone offset is +02:00, and set before Make because jobs are planned at
  // load. It is 12:00:30 in Paris, past nine o'clock, so the morning job is next due the following
  // day.
  env.clock->Set(UTC(2025, 7, 1, 10, 0, 30));
  AddApp(env.Root(), "paris", R"(timezone: Europe/Paris
jobs:
  morning: {schedule: "0 9 * * *", type: http, enabled: true}
)");
  AddApp(env.Root(), "utc", R"(jobs:
  minute: {schedule: "* * * * *", type: service, enabled: true}
  off: {schedule: "* * * * *", type: http}
)");
  auto m = env.Make();
  auto r = wire(Dispatch(*m, req("list")));
  ASSERT_TRUE(r.ok());
  // Looks at the encoded text to pin down the order of the keys, which the comparison of decoded
  // objects further down does not check.
  EXPECT_THAT(encoded(Dispatch(*m, req("list"))),
              HasSubstr(R"({"app_id":"paris","name":"morning","type":"http",)"
                        R"("schedule":"0 9 * * *","enabled":true,"next_run":)"));
  std::map<std::string, Json> byName;
  for (const Json& j : (*r.Result)["jobs"])
    byName[j["app_id"].get<std::string>() + "/" + j["name"].get<std::string>()] = j;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["paris/morning"], (Json{{"app_id", "paris"},
                                           {"name", "morning"},
                                           {"type", "http"},
                                           {"schedule", "0 9 * * *"},
                                           {"enabled", true},
                                           {"next_run", "2025-07-02T09:00:00+02:00"}}));
  EXPECT_EQ(byName["utc/minute"]["next_run"], "2025-07-01T10:01:00Z");
  // A job without a planned run shows the zero time as it is; a reader of the list has to know
  // this value as "none".
  EXPECT_EQ(byName["utc/off"]["next_run"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(byName["utc/off"]["enabled"], false);
}

TEST(ActionsTest, StatusFormsAndLimits) {
  Env env;
  auto m = env.Make();
  JobExecution ok = exec("a", "j", absl::FromUnixNanos(1736935230000000000));
  // The end times lie 1.5 ms and 123.456789 ms after the start, so a format that dropped digits
  // below the millisecond would not match.
  ok.EndTime = ok.StartTime + absl::Nanoseconds(1500000);
  ok.Result = "HTTP 200";
  env.peer->addExecution(ok);
  JobExecution bad = exec("a", "k", ok.StartTime + absl::Seconds(1));
  bad.Success = false;
  bad.Attempt = 2;
  bad.Error = "HTTP 500";
  bad.EndTime = bad.StartTime + absl::Nanoseconds(123456789);
  env.peer->addExecution(bad);

  auto r = wire(Dispatch(*m, req("status", Json{{"app_id", "a"}})));
  ASSERT_TRUE(r.ok());
  const Json& list = (*r.Result)["executions"];
  ASSERT_EQ(list.size(), 2u);
  const absl::TimeZone local = absl::LocalTimeZone();
  EXPECT_EQ(list[0], (Json{{"job_name", "k"},
                           {"app_id", "a"},
                           {"start_time", base::FormatRFC3339Nano(bad.StartTime, local)},
                           {"end_time", base::FormatRFC3339Nano(bad.EndTime, local)},
                           {"success", false},
                           {"attempt", 2},
                           {"result", ""},
                           {"error", "HTTP 500"}}));
  // A success leaves the error key out altogether, whereas the failed record above carries its
  // empty result as "".
  EXPECT_FALSE(list[1].contains("error"));
  EXPECT_EQ(list[1]["result"], "HTTP 200");
  // Keys go out in record order.
  EXPECT_THAT(encoded(Dispatch(*m, req("status", Json{{"app_id", "a"}}))),
              HasSubstr(R"({"job_name":"k","app_id":"a","start_time":")" +
                        base::FormatRFC3339Nano(bad.StartTime, local) + R"(","end_time":")" +
                        base::FormatRFC3339Nano(bad.EndTime, local) +
                        R"(","success":false,"attempt":2,"result":"","error":"HTTP 500"})"));

  // Sixty more records make 62 in all, more than the default limit of 50, so the default and an
  // unlimited request give different counts.
  for (int i = 0; i < 60; ++i) env.peer->addExecution(exec("b", "many", ok.StartTime));
  struct Case {
    Json limit;
    size_t want;
  };
  // Numbers are cut towards zero, so 2.9 gives 2 and 0.9 gives none; negative ones give none
  // either. Values that are not numbers, including the text "5" and true, fall back to 50. 1e30
  // does not fit a 64-bit integer and must be bounded before conversion; it yields all 62.
  for (const Case& c : {Case{2.9, 2}, Case{"5", 50}, Case{nullptr, 50}, Case{0, 0}, Case{-1.5, 0},
                        Case{0.9, 0}, Case{1e30, 62}, Case{true, 50}}) {
    SCOPED_TRACE(c.limit.dump());
    auto got = wire(Dispatch(*m, req("status", Json{{"limit", c.limit}})));
    ASSERT_TRUE(got.ok());
    const Json& e = (*got.Result)["executions"];
    EXPECT_EQ(e.is_null() ? 0 : e.size(), c.want);
    if (c.want == 0) {
      EXPECT_TRUE(e.is_null());
    }
  }
  // Non-text filters count as empty: no restriction.
  auto anyApp =
      wire(Dispatch(*m, req("status", Json{{"app_id", 7}, {"job", "many"}, {"limit", 3}})));
  EXPECT_EQ((*anyApp.Result)["executions"].size(), 3u);
}

TEST(ActionsTest, Trigger) {
  DBStandIn db;
  Env env;
  AddApp(env.Root(), "app", kServiceJob);
  auto m = env.Make(db.pool);
  // One answer for four faults: no parameters, no job, an app_id that is a number, and an empty
  // app_id. Values of the wrong type are treated as absent and not converted to text.
  const std::string missing = R"({"id":"req_1","status":"error","error":{"code":"MISSING_PARAMS",)"
                              R"("message":"app_id and job are required"}})";
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger"))), missing);
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", "app"}}))), missing);
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", 5}, {"job", "every"}}))), missing);
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", ""}, {"job", "every"}}))), missing);
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", "app"}, {"job", "zzz"}}))),
            R"({"id":"req_1","status":"error","error":{"code":"TRIGGER_ERROR",)"
            R"("message":"job not found: zzz"}})");
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", "other"}, {"job", "every"}}))),
            R"({"id":"req_1","status":"error","error":{"code":"TRIGGER_ERROR",)"
            R"("message":"app not found: other"}})");
  // The answer says that the run was started, not how it ended. It comes back without waiting for
  // the attempt, so the record has to be waited for below.
  EXPECT_EQ(encoded(Dispatch(*m, req("trigger", Json{{"app_id", "app"}, {"job", "every"}}))),
            R"({"id":"req_1","status":"success","result":{"triggered":true}})");
  ASSERT_TRUE(Eventually([&] { return m->GetHistory("app", "every", 50).size() == 1; }));
}

}  // namespace
}  // namespace trevik::cron_service
