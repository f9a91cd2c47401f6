// The /metrics endpoints of the three real programs, started with -metrics-address: each is
// scraped over HTTP before and after requests are made, and the counters must have moved by
// what the requests did. Without the option no endpoint is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>
#include <regex>
#include <thread>

#include "tests/admin_support.h"
#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;

// The host:port a program says it serves its metrics on.
std::string metricsAddress(Process& p) {
  EXPECT_TRUE(p.WaitForOutput("/metrics", 20s)) << p.Output();
  std::smatch m;
  const std::string out = p.Output();
  if (!std::regex_search(out, m, std::regex("metrics on http://([^/]+)/metrics"))) return "";
  return m[1];
}

// One scrape: sample line (name with labels, as the text form writes it) -> value.
std::map<std::string, double> scrape(const std::string& address) {
  httplib::Client client("http://" + address);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Get("/metrics");
  std::map<std::string, double> out;
  EXPECT_TRUE(res) << address << ": " << (res ? "" : httplib::to_string(res.error()));
  if (!res) return out;
  EXPECT_EQ(res->status, 200);
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double at(const std::map<std::string, double>& m, const std::string& sample) {
  auto it = m.find(sample);
  return it == m.end() ? 0 : it->second;
}

TEST(MetricsEndpointsTest, DatabaseServiceRequestsPoolsAndDroppedReports) {
  AppDatabase db("metrics");
  db.Exec("CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (2);");
  DBService svc({EntryFor("app", db)}, /*withLogs=*/false, {"-metrics-address", "0"});
  // A logs service that takes connections and never answers: reports pile up and, beyond the
  // queue, are dropped.
  SilentPeer logs(svc.logsSocket());
  const std::string address = metricsAddress(svc.process());
  ASSERT_FALSE(address.empty()) << svc.process().Output();
  const auto before = scrape(address);
  EXPECT_EQ(at(before, R"(trevik_db_requests_total{action="query",code="success"})"), 0);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc.Query("app", "SELECT id FROM t").ok());
  EXPECT_EQ(svc.Query("nope", "SELECT 1").code(), "DB_ERROR");
  EXPECT_EQ(svc.Call("select", {{"app_id", "app"}}).code(), "UNKNOWN_ACTION");
  EXPECT_EQ(svc.Call("query", json::object()).code(), "MISSING_APP_ID");
  // Ten sleeping statements fill the pool of ten; once the service counts all ten connections
  // open, an eleventh must wait for one. Starting them at once is not enough: on a loaded host
  // (or under a sanitizer) the first may be done before the last one arrives.
  std::vector<std::future<Answer>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return svc.Query("app", "SELECT SLEEP(3) AS s", nullptr, 30000);
    }));
  }
  auto settled = [&](const char* sample, double want) {
    std::map<std::string, double> m;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      m = scrape(address);
      if (at(m, sample) == want) break;
    }
    return m;
  };
  auto during = settled(R"(trevik_db_pool_open_connections{app="app"})", 10);
  ASSERT_EQ(at(during, R"(trevik_db_pool_open_connections{app="app"})"), 10);
  slow.push_back(std::async(std::launch::async,
                            [&] { return svc.Query("app", "SELECT 1 AS s", nullptr, 30000); }));
  for (auto& f : slow) EXPECT_TRUE(f.get().ok());

  // Back from the burst, the pool keeps its five idle connections and closes the rest (the
  // surplus is closed as each statement ends, so the count may lag the answers briefly).
  auto after = settled(R"(trevik_db_pool_open_connections{app="app"})", 5);
  EXPECT_EQ(at(after, R"(trevik_db_requests_total{action="query",code="success"})"), 14);
  EXPECT_EQ(at(after, R"(trevik_db_requests_total{action="query",code="DB_ERROR"})"), 1);
  EXPECT_EQ(at(after, R"(trevik_db_requests_total{action="query",code="MISSING_APP_ID"})"), 1);
  EXPECT_EQ(at(after, R"(trevik_db_requests_total{action="other",code="UNKNOWN_ACTION"})"), 1);
  EXPECT_EQ(at(after, R"(trevik_db_request_duration_seconds_count{action="query"})"), 16);
  // The sleeping statements took three seconds each.
  EXPECT_GE(at(after, R"(trevik_db_request_duration_seconds_sum{action="query"})"), 30);
  // At most the five quick requests are under a quarter second: the eleventh waited.
  EXPECT_LE(at(after, R"(trevik_db_request_duration_seconds_bucket{action="query",le="0.25"})"), 5);
  EXPECT_EQ(at(after, R"(trevik_db_request_duration_seconds_bucket{action="query",le="+Inf"})"),
            16);
  EXPECT_EQ(at(after, R"(trevik_db_pool_open_connections{app="app"})"), 5);
  EXPECT_EQ(at(after, R"(trevik_db_pool_idle_connections{app="app"})"), 5);
  EXPECT_EQ(at(after, R"(trevik_db_pool_waiting_requests{app="app"})"), 0);
  EXPECT_GE(at(after, R"(trevik_db_pool_waits_total{app="app"})"), 1);
  EXPECT_EQ(at(after, "trevik_logs_reports_dropped_total"), 0);
  // The loops did some work; whether they spun depends on the CPUs left idle.
  EXPECT_GT(at(after, "trevik_db_loop_busy_seconds_total"),
            at(before, "trevik_db_loop_busy_seconds_total"));
  EXPECT_EQ(after.count("trevik_db_loop_spin_seconds_total"), 1u);

  // Failing statements each send a report; with the logs service silent the queue fills.
  for (int i = 0; i < 1100; ++i) {
    ASSERT_EQ(svc.Query("app", "SELECT nope FROM t").code(), "QUERY_ERROR");
  }
  after = scrape(address);
  EXPECT_GE(at(after, "trevik_logs_reports_dropped_total"), 1);
  EXPECT_EQ(at(after, R"(trevik_db_requests_total{action="query",code="QUERY_ERROR"})"), 1100);
}

TEST(MetricsEndpointsTest, CronServiceRequestsAttemptsAndRuns) {
  httplib::Server web;
  web.Get("/hook", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  web.Get("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  TempDir dir;
  const std::string root = dir / "config";
  WriteFile(root + "/apps/alpha/app.yaml", "app: alpha\n");
  WriteFile(root + "/apps/alpha/cron.yaml",
            "retry:\n  max_attempts: 2\n  delay: 10ms\njobs:\n"
            "  ok:\n    schedule: \"0 3 * * *\"\n    type: http\n    enabled: true\n    url: " +
                base + "/hook\n" +
                "  bad:\n    schedule: \"0 3 * * *\"\n    type: http\n    enabled: true\n"
                "    url: " +
                base + "/gone\n");
  StandIn logs(dir / "logs.sock");
  CronService svc(root, CronOptions{"", "", logs.socketPath(), {}, {"-metrics-address", "0"}});
  const std::string address = metricsAddress(svc.process());
  ASSERT_FALSE(address.empty()) << svc.process().Output();
  EXPECT_EQ(at(scrape(address), R"(trevik_cron_job_runs_total{outcome="success"})"), 0);

  ASSERT_TRUE(svc.Call("trigger", {{"app_id", "alpha"}, {"job", "ok"}}).ok());
  ASSERT_EQ(svc.WaitExecutions("alpha", "ok", 1).size(), 1u);
  ASSERT_TRUE(svc.Call("trigger", {{"app_id", "alpha"}, {"job", "ok"}}).ok());
  ASSERT_EQ(svc.WaitExecutions("alpha", "ok", 2).size(), 2u);
  ASSERT_TRUE(svc.Call("trigger", {{"app_id", "alpha"}, {"job", "bad"}}).ok());
  ASSERT_EQ(svc.WaitExecutions("alpha", "bad", 2).size(), 2u);
  EXPECT_EQ(svc.Call("trigger", {{"app_id", "alpha"}, {"job", "nope"}}).code(), "TRIGGER_ERROR");
  ASSERT_TRUE(svc.Call("list").ok());

  // The exhausted run is counted once its last attempt is recorded: wait for it.
  std::map<std::string, double> m;
  const auto end = std::chrono::steady_clock::now() + 10s;
  do {
    m = scrape(address);
  } while (at(m, R"(trevik_cron_job_runs_total{outcome="exhausted"})") < 1 &&
           std::chrono::steady_clock::now() < end);
  EXPECT_EQ(at(m, R"(trevik_cron_job_runs_total{outcome="success"})"), 2);
  EXPECT_EQ(at(m, R"(trevik_cron_job_runs_total{outcome="exhausted"})"), 1);
  EXPECT_EQ(at(m, R"(trevik_cron_job_attempts_total{outcome="success",type="http"})"), 2);
  EXPECT_EQ(at(m, R"(trevik_cron_job_attempts_total{outcome="failure",type="http"})"), 2);
  EXPECT_EQ(at(m, R"(trevik_cron_job_attempt_duration_seconds_count{outcome="failure"})"), 2);
  EXPECT_EQ(at(m, R"(trevik_cron_requests_total{action="trigger",code="success"})"), 3);
  EXPECT_EQ(at(m, R"(trevik_cron_requests_total{action="trigger",code="TRIGGER_ERROR"})"), 1);
  EXPECT_EQ(at(m, R"(trevik_cron_requests_total{action="list",code="success"})"), 1);
  EXPECT_GE(at(m, R"(trevik_cron_requests_total{action="status",code="success"})"), 3);
  EXPECT_EQ(at(m, "trevik_logs_reports_dropped_total"), 0);
  web.stop();
  serving.join();
}

TEST(MetricsEndpointsTest, ConsoleLoginsAndRateLimitRefusals) {
  ConsoleOptions o;
  o.LoginMax = 3;
  o.ExtraArgs = {"-metrics-address", "0"};
  Console console(o);
  const std::string address = metricsAddress(console.process());
  ASSERT_FALSE(address.empty()) << console.process().Output();
  EXPECT_EQ(at(scrape(address), R"(trevik_admin_logins_total{outcome="success"})"), 0);

  EXPECT_FALSE(console.Login("alice", "alice-password-1", "127.0.0.2").empty());
  EXPECT_TRUE(console.Login("alice", "wrong", "127.0.0.2").empty());
  EXPECT_TRUE(console.Login("nobody", "wrong", "127.0.0.2").empty());
  // The fourth attempt from that address within the window is refused, and so is the fifth.
  EXPECT_TRUE(console.Login("alice", "alice-password-1", "127.0.0.2").empty());
  EXPECT_TRUE(console.Login("alice", "alice-password-1", "127.0.0.2").empty());

  const auto m = scrape(address);
  EXPECT_EQ(at(m, R"(trevik_admin_logins_total{outcome="success"})"), 1);
  EXPECT_EQ(at(m, R"(trevik_admin_logins_total{outcome="wrong_password"})"), 1);
  EXPECT_EQ(at(m, R"(trevik_admin_logins_total{outcome="user_not_found"})"), 1);
  EXPECT_EQ(at(m, R"(trevik_admin_logins_total{outcome="rate_limited"})"), 2);
  EXPECT_EQ(at(m, "trevik_admin_rate_limit_refusals_total"), 2);
}

TEST(MetricsEndpointsTest, OffByDefaultAndABadAddressStopsTheStart) {
  AppDatabase db("metricsoff");
  DBService svc({EntryFor("app", db)});
  EXPECT_TRUE(svc.Query("app", "SELECT 1 AS x").ok());
  EXPECT_THAT(svc.process().Output(), ::testing::Not(HasSubstr("/metrics")));

  TempDir dir;
  WriteConfig(dir / "config", {EntryFor("app", db)});
  for (const std::string& bad : {std::string("no-port"), std::string("127.0.0.1:99999")}) {
    Process p(TREVIK_DB_BIN,
              {"-socket", dir / "db.sock", "-config", dir / "config", "-metrics-address", bad});
    EXPECT_EQ(p.Wait(20s), 1) << bad;
    EXPECT_THAT(p.Output(), HasSubstr("start metrics: invalid metrics address: " + bad));
  }
}

}  // namespace
}  // namespace trevik::testing
