// The real trevik-cron over its socket: start-up with good and broken apps, the four actions
// and their exact answers, runs started by trigger against stand-in services and a loopback
// HTTP server, missing services, options, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/cron_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// An empty cron text creates an app with no cron.yaml at all, which the tests treat differently
// from a file that fails to load.
void addApp(const std::string& root, const std::string& app, const std::string& cron) {
  WriteFile(root + "/apps/" + app + "/app.yaml", "app: " + app + "\n");
  if (!cron.empty()) WriteFile(root + "/apps/" + app + "/cron.yaml", cron);
}

// Loopback HTTP target for the http jobs. The constructor returns once the server is running, so
// its URLs can go straight into a cron.yaml. Only /hook counts its hits; /gone exists to make a
// job fail.
class Web {
 public:
  Web() {
    srv_.Get("/hook", [this](const httplib::Request& q, httplib::Response& r) {
      // Atomic, because handlers run on the server's threads while the test reads the count.
      ++hits_;
      r.status = 204;
    });
    srv_.Get("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // Binding comes before the thread starts, so the port chosen by the system is known before any
    // URL is built.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~Web() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port_) + p;
  }
  int hits() const { return hits_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread thread_;
};

struct Stack {
  TempDir dir;
  std::string root = dir / "config";
  StandIn logs{dir / "logs.sock"};
  // Echoing the params puts what cron really sent into the job's recorded result, where the test
  // can read it.
  StandIn db{dir / "db.sock", [](const protocol::Request& r) {
               if (r.Action == "fail") return protocol::Failure(r.ID, "BAD", "refused");
               return protocol::Success(
                   r.ID, json{{"rows", json::array({json{{"n", 1}}})}, {"echo", r.Params}});
             }};
  StandIn smtp{dir / "smtp.sock"};
  Web web;

  // Values follow the field order of CronOptions: DB, SMTP, Logs, extra environment. Tests may
  // alter the returned copy to take a service away.
  CronOptions Options() const {
    return {db.socketPath(), smtp.socketPath(), logs.socketPath(), {}};
  }
};

// One job per case: call and hook are valid and enabled, gone has no schedule and is not enabled,
// bad has a minute outside 0-59, and ftp has a valid schedule but an unknown type. The two enabled
// schedules fall on 1 January, which keeps them from firing during an ordinary run and upsetting
// the counts.
std::string alphaCron(const Web& web) {
  return R"(retry:
  max_attempts: 2
  delay: 50ms
jobs:
  call:
    schedule: "30 4 1 1 *"
    type: service
    service: trevik-db
    action: query
    enabled: true
    params:
      app_id: beta
      query: SELECT 1
  hook:
    schedule: "0 0 1 1 *"
    type: http
    url: )" +
         web.URL("/hook") + R"(
    enabled: true
  gone:
    type: http
    url: )" +
         web.URL("/gone") + R"(
  bad:
    schedule: "61 * * * *"
    type: http
    enabled: true
  ftp:
    schedule: "* * * * *"
    type: ftp
)";
}

// One process serves the whole test, so executions and log events add up: the later counts depend
// on every trigger before them. Adding or moving a trigger changes the expected totals.
TEST(CronServiceTest, StartupListTriggerAndStatus) {
  Stack s;
  addApp(s.root, "alpha", alphaCron(s.web));
  // The unclosed list makes beta's cron.yaml unparsable; beta is still named among the loaded apps
  // but ends up without jobs.
  addApp(s.root, "beta", "jobs:\n  x: [\n");
  addApp(s.root, "gamma", "");
  CronService cron(s.root, s.Options());
  Process& p = cron.process();
  ASSERT_TRUE(p.WaitForOutput("[cron] trevik-cron started on " + cron.socket(), 60s)) << p.Output();
  // The snapshot is taken after the started line has appeared, since the checks below do not wait
  // for output themselves.
  const std::string out = p.Output();
  EXPECT_THAT(out, HasSubstr("[cron] loaded apps: [alpha beta gamma]"));
  EXPECT_THAT(out, HasSubstr("[cron] warning: cannot load beta: yaml: "));
  EXPECT_THAT(out, HasSubstr("[cron] warning: alpha/bad invalid schedule: minute: value out of "
                             "range [0-59]: 61-61"));
  // The count includes bad and ftp: an invalid schedule or unknown type does not drop a job.
  EXPECT_THAT(out, HasSubstr("[cron] loaded alpha: 5 jobs"));
  EXPECT_THAT(out, HasSubstr("[cron] scheduler started"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("gamma:")));
  // Log line form: HH:MM:SS file.cc:LINE: message
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"((^|\n)\d\d:\d\d:\d\d manager\.cc:\d+: \[cron\] scheduler started)")));

  EXPECT_EQ(cron.Call("health").Raw, R"({"id":"t1","status":"success","result":{"status":"ok"}})");

  CronAnswer list = cron.Call("list");
  ASSERT_TRUE(list.ok());
  // Keyed by job name alone, which is enough because only alpha has jobs here.
  std::map<std::string, json> jobs;
  const json listed = list.result();
  for (const json& j : listed["jobs"]) jobs[j["name"]] = j;
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_TRUE(jobs["call"]["enabled"]);
  // The file says enabled: true, but the invalid schedule turns the job off.
  EXPECT_FALSE(jobs["bad"]["enabled"]);
  EXPECT_FALSE(jobs["gone"]["enabled"]);
  // A job without a next run shows the zero time rather than null or a missing field.
  EXPECT_EQ(jobs["gone"]["next_run"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(jobs["ftp"]["type"], "ftp");
  EXPECT_EQ(jobs["bad"]["schedule"], "61 * * * *");
  // "30 4 1 1 *" means 04:30 on 1 January. The year is left open because it depends on the day the
  // test runs, and Z shows that the default zone is UTC.
  EXPECT_TRUE(std::regex_match(jobs["call"]["next_run"].get<std::string>(),
                               std::regex(R"(\d{4}-01-01T04:30:00Z)")));
  EXPECT_TRUE(std::regex_match(jobs["hook"]["next_run"].get<std::string>(),
                               std::regex(R"(\d{4}-01-01T00:00:00Z)")));

  // A service job acts for its own app whatever its params say.
  EXPECT_EQ(cron.Call("trigger", {{"app_id", "alpha"}, {"job", "call"}}).Raw,
            R"({"id":"t1","status":"success","result":{"triggered":true}})");
  json e = cron.WaitExecutions("alpha", "call", 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0]["success"]);
  EXPECT_EQ(e[0]["attempt"], 1);
  // The file's app_id of beta reached the service as alpha, while the query param passed through
  // unchanged.
  EXPECT_EQ(e[0]["result"], R"({"echo":{"app_id":"alpha","query":"SELECT 1"},"rows":[{"n":1}]})");
  // A successful record leaves the error key out, whereas a failed one keeps result as an empty
  // string.
  EXPECT_FALSE(e[0].contains("error"));
  auto dbGot = s.db.Received();
  ASSERT_EQ(dbGot.size(), 1u);
  EXPECT_EQ(dbGot[0].StringParam("app_id"), "alpha");
  auto events = s.logs.WaitFor("log_event", 1, 60s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].StringParam("app_id"), "alpha");
  EXPECT_EQ(events[0].StringParam("event_type"), "cron_job_success");

  // An http job: 204 succeeds; a disabled 404 job runs when triggered and is retried.
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "alpha"}, {"job", "hook"}}).ok());
  e = cron.WaitExecutions("alpha", "hook", 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["result"], "HTTP 204");
  EXPECT_EQ(s.web.hits(), 1);
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "alpha"}, {"job", "gone"}}).ok());
  // max_attempts is 2, so the 404 is tried twice; records come newest first, which puts attempt 2
  // at index 0.
  e = cron.WaitExecutions("alpha", "gone", 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["attempt"], 2);
  EXPECT_EQ(e[1]["attempt"], 1);
  EXPECT_EQ(e[0]["error"], "HTTP 404");
  EXPECT_EQ(e[0]["result"], "");
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "alpha"}, {"job", "ftp"}}).ok());
  // An unknown type fails when the job runs, not at load, and is retried like any other failure.
  e = cron.WaitExecutions("alpha", "ftp", 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["error"], "unknown job type: ftp");
  // Events so far: call and hook succeed (2), gone and ftp fail twice each (4), and each of those
  // two runs out of attempts (2), which makes 8. They are waited for because they arrive
  // separately from the execution records.
  auto all = s.logs.WaitFor("log_event", 8, 60s);
  std::map<std::string, int> byType;
  for (const auto& r : all) byType[*r.StringParam("event_type")]++;
  EXPECT_EQ(byType,
            (std::map<std::string, int>{
                {"cron_job_success", 2}, {"cron_job_failed", 4}, {"cron_job_exhausted", 2}}));

  // status: newest first, filters, limit forms, exact record form.
  CronAnswer st = cron.Call("status", {{"limit", 2.9}});
  ASSERT_EQ(st.result()["executions"].size(), 2u);
  // A limit sent as text is ignored rather than read as 5: all 1 + 1 + 2 + 2 = 6 executions come
  // back.
  EXPECT_EQ(cron.Call("status", {{"limit", "5"}}).result()["executions"].size(), 6u);
  // No matching record gives null, not an empty array; a limit of 0 does the same.
  EXPECT_EQ(cron.Call("status", {{"app_id", "beta"}}).Raw,
            R"({"id":"t1","status":"success","result":{"executions":null}})");
  EXPECT_EQ(cron.Call("status", {{"limit", 0}}).result()["executions"], nullptr);
  // Matched against the raw answer because decoding would lose the key order that this pattern
  // fixes.
  std::string one = cron.Call("status", {{"job", "hook"}}).Raw;
  EXPECT_TRUE(std::regex_match(
      one,
      std::regex(R"(\{"id":"t1","status":"success","result":\{"executions":\[\{)"
                 R"("job_name":"hook","app_id":"alpha","start_time":"[^"]+",)"
                 R"("end_time":"[^"]+","success":true,"attempt":1,"result":"HTTP 204"\}\]\}\})")))
      << one;
  std::string start =
      cron.Call("status", {{"job", "hook"}}).result()["executions"][0]["start_time"];
  EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << start;

  // Errors.
  CronAnswer a = cron.Call("trigger", {{"app_id", 3}, {"job", "call"}});
  EXPECT_EQ(a.code(), "MISSING_PARAMS");
  EXPECT_EQ(a.message(), "app_id and job are required");
  // Beta's file failed to load, so as far as triggers go the app does not exist.
  a = cron.Call("trigger", {{"app_id", "beta"}, {"job", "x"}});
  EXPECT_EQ(a.code(), "TRIGGER_ERROR");
  EXPECT_EQ(a.message(), "app not found: beta");
  a = cron.Call("trigger", {{"app_id", "alpha"}, {"job", "nope"}});
  EXPECT_EQ(a.message(), "job not found: nope");
  // Action names are case-sensitive: "List" is not "list".
  EXPECT_EQ(cron.Call("List").Raw,
            R"({"id":"t1","status":"error","error":{"code":"UNKNOWN_ACTION",)"
            R"("message":"unknown action: List"}})");
  // The request id is echoed; tenant_id is ignored.
  RawConn conn(cron.socket());
  conn.SendFrame(R"({"id":"abc","action":"health","tenant_id":"t"})");
  EXPECT_EQ(*conn.ReadFrame(), R"({"id":"abc","status":"success","result":{"status":"ok"}})");

  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_THAT(p.Output(), HasSubstr("[cron] shutting down..."));
  // Shutdown must remove the socket file as well as end with exit code 0.
  EXPECT_FALSE(std::filesystem::exists(cron.socket()));
}

// Covers two kinds of absence: SMTP has no socket configured, while logs has a path where nothing
// listens. The first is reported as not available, the second as a failed dial. With max_attempts
// at 1, each job leaves a single record.
TEST(CronServiceTest, MissingServicesFailOnlyTheJobsThatNeedThem) {
  Stack s;
  addApp(s.root, "app", R"(retry:
  max_attempts: 1
jobs:
  digest:
    type: query_email
    query: SELECT 1
    template: t
  call:
    type: service
    service: db
    action: ping
  mail:
    type: service
    service: smtp
    action: ping
  down:
    type: service
    service: logs
    action: ping
)");
  CronOptions o = s.Options();
  o.SMTP = "";
  o.Logs = s.dir / "no-logs-here.sock";  // a logs service that is down
  CronService cron(s.root, o);
  // All four jobs are started before any result is read, so a failing one must not hold up the
  // others.
  for (const char* job : {"digest", "call", "mail", "down"}) {
    ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", job}}).ok());
  }
  auto result = [&](const char* job) {
    json e = cron.WaitExecutions("app", job, 1);
    if (e.empty()) return std::string("<none>");
    return e[0]["success"].get<bool>() ? "ok " + e[0]["result"].get<std::string>()
                                       : e[0]["error"].get<std::string>();
  };
  EXPECT_EQ(result("digest"), "smtp service not available");
  EXPECT_EQ(result("mail"), "service smtp not available");
  EXPECT_THAT(result("call"), StartsWith("ok {"));
  // The / binds tighter than +, so the path is joined first and then put after "dial ".
  EXPECT_THAT(result("down"), StartsWith("dial " + s.dir / "no-logs-here.sock"));
  EXPECT_TRUE(s.smtp.Received().empty());
  EXPECT_EQ(s.db.Received().size(), 1u);  // the digest did not query the database
  EXPECT_TRUE(cron.Call("health").ok());
  // SIGINT must end the service with code 0, just as SIGTERM does in the test above.
  EXPECT_EQ(cron.process().Stop(SIGINT), 0);
}

TEST(CronServiceTest, NoCronFilesAndTheLocalZone) {
  Stack s;
  addApp(s.root, "plain", "");
  CronOptions o = s.Options();
  // Set for the child process only, so the zone of the test process has no effect.
  o.ExtraEnv = {"TZ=Europe/Paris"};
  {
    // This service lives only in the inner block, so it is gone before the app gets its cron.yaml
    // and a second one starts on the same root.
    CronService cron(s.root, o);
    EXPECT_EQ(cron.Call("health").Raw,
              R"({"id":"t1","status":"success","result":{"status":"ok"}})");
    // With no jobs the list is null, as it is for executions.
    EXPECT_EQ(cron.Call("list").Raw, R"({"id":"t1","status":"success","result":{"jobs":null}})");
  }
  // "timezone: Local" picks the zone of the service process, here the TZ given above.
  addApp(s.root, "plain",
         "timezone: Local\njobs:\n  j:\n    type: http\n    url: " + s.web.URL("/hook") + "\n");
  CronService cron(s.root, o);
  ASSERT_TRUE(cron.Call("trigger", {{"app_id", "plain"}, {"job", "j"}}).ok());
  json e = cron.WaitExecutions("plain", "j", 1);
  ASSERT_EQ(e.size(), 1u);
  // Start and end are written in the service's local zone (Paris: +01:00 or +02:00).
  EXPECT_TRUE(std::regex_match(e[0]["start_time"].get<std::string>(),
                               std::regex(R"(.*T\d\d:\d\d:\d\d(\.\d{1,9})?\+0[12]:00)")))
      << e[0];
  EXPECT_TRUE(std::regex_match(e[0]["end_time"].get<std::string>(), std::regex(R"(.*\+0[12]:00)")));
}

// Each block runs its own process and checks one exit code: 1 when start-up fails, 0 for help or a
// normal stop, 2 for an unknown flag.
TEST(CronServiceTest, FatalStartsAndOptions) {
  TempDir dir;
  {
    // The configuration root does not exist, so reading its apps directory fails.
    Process p(TREVIK_CRON_BIN, {"-config", dir / "missing", "-socket", dir / "c.sock"});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Output(), HasSubstr("load config: read apps dir: "));
  }
  // An empty apps directory is a valid configuration, so the next block can fail only on its
  // socket, and the one after it starts with no apps.
  std::filesystem::create_directories(dir / "config/apps");
  {
    // The socket's parent directories do not exist, so the server cannot create it there.
    Process p(TREVIK_CRON_BIN, {"-config", dir / "config", "-socket", dir / "no/such/dir.sock"});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_THAT(p.Output(), HasSubstr("start server: "));
  }
  {
    // Double dashes and = forms; the socket file gets mode 0660.
    Process p(TREVIK_CRON_BIN, {"--config=" + dir / "config", "--socket", dir / "c.sock",
                                "-db-socket=", "-smtp-socket", "", "--logs-socket="});
    // The wait must come first, since the stat below needs the socket file to exist.
    ASSERT_TRUE(WaitForSocket(dir / "c.sock", 20s)) << p.Output();
    struct stat st;
    ASSERT_EQ(::stat((dir / "c.sock").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660);
    // Three empty service sockets, given in three spellings, do not keep the service from starting
    // and answering.
    EXPECT_TRUE(CronCall(dir / "c.sock", "health").ok());
    EXPECT_THAT(p.Output(), HasSubstr("[cron] loaded apps: []"));
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
  {
    Process p(TREVIK_CRON_BIN, {"-h"});
    EXPECT_EQ(p.Wait(10s), 0);
    const std::string help = p.Output();
    // Pins the default paths in the help text, which a start without options relies on.
    for (const char* want :
         {"-socket string", "Unix socket path (default \"/run/trevik-cron.1.sock\")",
          "Configuration directory (default \"/config\")",
          "DB service socket (default \"/run/trevik-db.1.sock\")",
          "SMTP service socket (default \"/run/trevik-smtp.1.sock\")",
          "Logs service socket (default \"/run/trevik-logs.1.sock\")"}) {
      EXPECT_THAT(help, HasSubstr(want));
    }
  }
  {
    // A near miss of -socket is refused by name rather than taken as an abbreviation.
    Process p(TREVIK_CRON_BIN, {"-sockets", "x"});
    EXPECT_EQ(p.Wait(10s), 2);
    EXPECT_THAT(p.Output(), HasSubstr("flag provided but not defined: -sockets"));
  }
}

}  // namespace
}  // namespace trevik::testing
