// The services around the console and trevik-cron failing: absent (nothing listens) or
// accepting and never answering; trevik-db and trevik-cron restarted under a running console;
// and an audit flood while the logs service hangs. Pages, panels and job runs answer within
// their bounds with errors, the programs keep serving and stop on SIGTERM, and their threads
// and memory stay bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tests/admin_support.h"
#include "tests/cron_support.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

enum class Peer { kAbsent, kSilent };

// The console lets this many request workers wait on services at once.
constexpr int kServiceWaitersForTest = 16;

const char* peerName(Peer p) { return p == Peer::kAbsent ? "absent" : "silent"; }

// The three sockets of the outside services, each absent or held by a peer that never answers.
struct Peers {
  TempDir dir;
  std::string db = dir / "db.sock", logs = dir / "logs.sock", cron = dir / "cron.sock",
              smtp = dir / "smtp.sock";
  std::vector<std::unique_ptr<SilentPeer>> held;
  explicit Peers(Peer kind) {
    if (kind == Peer::kSilent) {
      for (const std::string* s : {&db, &logs, &cron, &smtp}) {
        held.push_back(std::make_unique<SilentPeer>(*s));
      }
    }
  }
};

HttpResponse get(int port, const std::string& target, const std::string& cookie,
                 std::chrono::seconds limit) {
  HttpRequest req;
  req.Target = target;
  req.From = "127.0.4.1";
  if (!cookie.empty()) req.Headers = {{"Cookie", cookie}};
  auto res = HttpDo(port, req, limit);
  EXPECT_TRUE(res.ok()) << target << ": " << res.status();
  return res.ok() ? *res : HttpResponse{};
}

TEST(FaultsServices, ConsoleWithServicesAbsentOrSilent) {
  for (Peer kind : {Peer::kAbsent, Peer::kSilent}) {
    SCOPED_TRACE(peerName(kind));
    Peers peers(kind);
    ConsoleOptions opts;
    opts.DBSocket = peers.db;
    opts.LogsSocket = peers.logs;
    opts.CronSocket = peers.cron;
    Console c(opts);
    // Signing in sends an audit record: it must not wait for the logs service.
    HttpRequest login;
    login.Method = "POST";
    login.Target = "/admin/login";
    login.From = "127.0.4.1";
    login.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    login.Body = "username=alice&password=alice-password-1";
    auto signedIn = HttpDo(c.port(), login, 10s);
    ASSERT_TRUE(signedIn.ok()) << signedIn.status();
    const std::string cookie = CookiePair(*signedIn);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(get(c.port(), "/admin/", cookie, 10s).Status, 200);
    EXPECT_EQ(get(c.port(), "/admin/apps", cookie, 10s).Status, 200);
    // Three health calls of at most 5 s each.
    HttpResponse health = get(c.port(), "/admin/api/services/health", cookie, 25s);
    EXPECT_EQ(health.Status, 200);
    for (const char* name : {"trevik-db", "trevik-logs", "trevik-cron"}) {
      EXPECT_THAT(health.Body, HasSubstr(absl::StrCat("<strong>", name,
                                                      "</strong> <span class=\"badge "
                                                      "badge-error\">")))
          << name;
    }
    HttpResponse jobs = get(c.port(), "/admin/api/cron/jobs", cookie, 15s);
    EXPECT_EQ(jobs.Status, 500);
    // While a panel waits on a silent service, other pages are served, and SIGTERM ends the
    // program with status 0 (the wait is cut short).
    auto held = [&] {
      int n = 0;
      for (const auto& p : peers.held) n += p->accepted();
      return n;
    };
    const int heldBefore = held();
    std::atomic<bool> answered{false};
    std::thread slowPanel([&] {
      get(c.port(), "/admin/api/services/health", cookie, 25s);
      answered = true;
    });
    // Silent services: the panel's calls are in, and wait on them. Absent ones: the panel
    // answers at once, and must have been asked before the signal closes the port.
    if (kind == Peer::kSilent) {
      EXPECT_TRUE(WaitUntil([&] { return held() > heldBefore; }));
    }
    if (kind == Peer::kAbsent) {
      EXPECT_TRUE(WaitUntil([&] { return answered.load(); }));
    }
    EXPECT_EQ(get(c.port(), "/admin/login", "", 10s).Status, 200);
    ::kill(c.process().pid(), SIGTERM);
    EXPECT_EQ(c.process().Wait(15s), 0) << c.process().Output();
    slowPanel.join();
  }
}

// A hundred services panels at once while every service accepts and never answers: the
// checks of one service share one call, and the panels beyond the few allowed to wait answer
// their error at once, so the services see a call each and other pages keep their workers.
TEST(FaultsServices, SilentServicesHoldOneCallEachAndFewWorkers) {
  Peers peers(Peer::kSilent);
  ConsoleOptions opts;
  opts.DBSocket = peers.db;
  opts.LogsSocket = peers.logs;
  opts.CronSocket = peers.cron;
  Console c(opts);
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.4.1");
  ASSERT_FALSE(cookie.empty());

  constexpr int kPanels = 100;
  std::vector<HttpResponse> panels(kPanels);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPanels; i++) {
    threads.emplace_back(
        [&, i] { panels[i] = get(c.port(), "/admin/api/services/health", cookie, 30s); });
  }
  // Pages that need no service are served meanwhile.
  for (int i = 0; i < 5; i++) EXPECT_EQ(get(c.port(), "/admin/login", "", 10s).Status, 200);
  for (auto& t : threads) t.join();

  int waited = 0, atOnce = 0;
  for (const HttpResponse& p : panels) {
    ASSERT_EQ(p.Status, 200) << p.Raw;
    for (const char* name : {"trevik-db", "trevik-logs", "trevik-cron"}) {
      EXPECT_THAT(p.Body, HasSubstr(absl::StrCat("<strong>", name,
                                                 "</strong> <span class=\"badge badge-error\">")));
    }
    // A panel that waited shows how long.
    (absl::StrContains(p.Body, "ms)</small>") ? waited : atOnce)++;
  }
  EXPECT_LE(waited, 2 * kServiceWaitersForTest) << "panels that waited on the services";
  EXPECT_GE(atOnce, kPanels - 2 * kServiceWaitersForTest);
  // One call per service in flight, its answer (here: none) shared by the panels.
  for (const auto& peer : peers.held) EXPECT_LE(peer->accepted(), 3);
  EXPECT_TRUE(c.process().Running());
}

constexpr char kJobs[] = R"(retry:
  max_attempts: 1
jobs:
  digest:
    type: query_email
    template: t
    query: SELECT 1 AS n
  mail:
    type: service
    service: smtp
    action: send_template
  ask:
    type: service
    service: db
    action: query
    params:
      query: SELECT 1
)";

TEST(FaultsServices, CronWithServicesAbsentOrSilent) {
  for (Peer kind : {Peer::kAbsent, Peer::kSilent}) {
    SCOPED_TRACE(peerName(kind));
    Peers peers(kind);
    TempDir config;
    WriteFile(config / "apps/app/app.yaml", "app: app\n");
    WriteFile(config / "apps/app/cron.yaml", kJobs);
    CronService cron(config.path(), {peers.db, peers.smtp, peers.logs, {}});
    for (const char* job : {"digest", "mail", "ask"}) {
      ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", job}}).ok()) << job;
    }
    // The actions answer while the runs wait on their peers.
    EXPECT_TRUE(cron.Call("health").ok());
    EXPECT_TRUE(cron.Call("list").ok());
    for (const char* job : {"digest", "mail", "ask"}) {
      // One call of at most 5 s each.
      json e = cron.WaitExecutions("app", job, 1, 20s);
      ASSERT_EQ(e.size(), 1u) << job;
      EXPECT_FALSE(e[0]["success"].get<bool>()) << job << ": " << e[0];
      const std::string error = e[0].value("error", "");
      if (kind == Peer::kAbsent) {
        EXPECT_THAT(error, HasSubstr("dial ")) << job;
      } else {
        EXPECT_THAT(error, HasSubstr("timeout")) << job;
      }
    }
    // And a run still waiting does not hold up the exit (a silent database has its
    // connection: the run is in its call).
    const int dbConnections = kind == Peer::kSilent ? peers.held[0]->accepted() : 0;
    ASSERT_TRUE(cron.Call("trigger", {{"app_id", "app"}, {"job", "ask"}}).ok());
    if (kind == Peer::kSilent) {
      EXPECT_TRUE(WaitUntil([&] { return peers.held[0]->accepted() > dbConnections; }));
    }
    ::kill(cron.process().pid(), SIGTERM);
    EXPECT_EQ(cron.process().Wait(15s), 0) << cron.process().Output();
  }
}

// trevik-db and trevik-cron stopped and started again under a running console: the panels
// show the service down while it is, and up again as soon as it is back.
TEST(FaultsServices, DBAndCronRestartedUnderTheConsole) {
  TempDir dir;
  StandIn logs(dir / "logs.sock");
  ConsoleOptions opts;
  opts.DBSocket = dir / "db.sock";
  opts.CronSocket = dir / "cron.sock";
  opts.LogsSocket = logs.socketPath();
  opts.Files = {{"apps/shop/app.yaml", "app: shop\n"},
                {"apps/shop/cron.yaml",
                 "jobs:\n  nightly:\n    schedule: \"0 3 * * *\"\n    type: http\n"
                 "    url: http://127.0.0.1:9/\n"}};
  Console c(opts);
  const std::string config = c.dir() / "config";
  auto startDB = [&] {
    auto p = std::make_unique<Process>(
        TREVIK_DB_BIN, std::vector<std::string>{"-socket", opts.DBSocket, "-config", config,
                                                "-logs-socket", opts.LogsSocket});
    EXPECT_TRUE(WaitForSocket(opts.DBSocket, 20s)) << p->Output();
    return p;
  };
  auto startCron = [&] {
    auto p = std::make_unique<Process>(
        TREVIK_CRON_BIN, std::vector<std::string>{"-socket", opts.CronSocket, "-config", config,
                                                  "-db-socket", opts.DBSocket, "-smtp-socket", "",
                                                  "-logs-socket", opts.LogsSocket});
    EXPECT_TRUE(WaitForSocket(opts.CronSocket, 20s)) << p->Output();
    return p;
  };
  auto db = startDB();
  auto cron = startCron();
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.4.2");
  ASSERT_FALSE(cookie.empty());
  auto badge = [&](const std::string& name) {
    std::string body = get(c.port(), "/admin/api/services/health", cookie, 25s).Body;
    size_t at = body.find("<strong>" + name + "</strong>");
    if (at == std::string::npos) return std::string("missing");
    return std::string(body.find("badge-error", at) < body.find("</li>", at) ? "error" : "ok");
  };
  auto jobsPanel = [&] { return get(c.port(), "/admin/api/cron/jobs", cookie, 15s).Status; };
  // A health answer stands for a second: a look after a change waits that long first.
  auto afterReuse = [] { std::this_thread::sleep_for(1200ms); };
  // Several rounds, so the console's pools hold idle connections to the running services.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(badge("trevik-db"), "ok");
    EXPECT_EQ(badge("trevik-cron"), "ok");
    EXPECT_EQ(jobsPanel(), 200);
  }

  EXPECT_EQ(db->Stop(SIGTERM), 0);
  EXPECT_EQ(cron->Stop(SIGTERM), 0);
  afterReuse();
  EXPECT_EQ(badge("trevik-db"), "error");
  EXPECT_EQ(badge("trevik-cron"), "error");
  EXPECT_EQ(jobsPanel(), 500);

  db = startDB();
  cron = startCron();
  // The first look after the restart already finds them.
  afterReuse();
  EXPECT_EQ(badge("trevik-db"), "ok");
  EXPECT_EQ(badge("trevik-cron"), "ok");
  EXPECT_EQ(jobsPanel(), 200);
  EXPECT_THAT(get(c.port(), "/admin/api/cron/jobs", cookie, 15s).Body, HasSubstr("nightly"));

  // Restarted while the console holds idle connections, without a look in between. A call
  // through a connection that went stale fails and drops it (pools do not retry), so the first
  // look may still show them down; the next one finds them.
  EXPECT_EQ(db->Stop(SIGTERM), 0);
  db = startDB();
  EXPECT_EQ(cron->Stop(SIGTERM), 0);
  cron = startCron();
  afterReuse();
  badge("trevik-db");
  jobsPanel();
  afterReuse();
  EXPECT_EQ(badge("trevik-db"), "ok");
  EXPECT_EQ(badge("trevik-cron"), "ok");
  EXPECT_EQ(jobsPanel(), 200);
}

// Every sign-in is an audit record; with the logs service hung, records wait in a bounded
// queue and are dropped beyond it, with a warning. The console's threads and memory stay
// bounded and sign-ins are answered as usual.
TEST(FaultsServices, AuditFloodWithAHungLogsService) {
  TempDir dir;
  SilentPeer logs(dir / "logs.sock");
  ConsoleOptions opts;
  opts.LogsSocket = dir / "logs.sock";
  opts.LoginMax = 1000000;
  opts.ExtraEnv = {kSmallQuarantine};
  Console c(opts);
  const pid_t pid = c.process().pid();
  std::atomic<bool> done{false};
  long peakThreads = 0;
  std::thread sampler([&] {
    while (!done) {
      peakThreads = std::max(peakThreads, ProcStatusField(pid, "Threads:"));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto flood = [&](int n) {
    std::atomic<int> answered{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++) {
      th.emplace_back([&, t] {
        for (int i = t; i < n; i += 8) {
          HttpRequest req;
          req.Method = "POST";
          req.Target = "/admin/login";
          req.From = absl::StrCat("127.0.5.", 1 + t);
          req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
          req.Body = "username=alice&password=wrong";
          auto res = HttpDo(c.port(), req, 20s);
          if (res.ok() && res->Status == 303) answered++;
        }
      });
    }
    for (auto& x : th) x.join();
    return answered.load();
  };
  EXPECT_EQ(flood(400), 400);
  const long rssBefore = ProcStatusField(pid, "VmRSS:");
  EXPECT_EQ(flood(3000), 3000);
  const long rssAfter = ProcStatusField(pid, "VmRSS:");
  done = true;
  sampler.join();
  // Records did go out, and hang there.
  EXPECT_TRUE(WaitUntil([&] { return logs.accepted() > 0; }, 60s));
  EXPECT_TRUE(c.process().WaitForOutput("[admin] audit queue full", 60s));
  // The HTTP workers (64), the audit senders and a handful of service threads.
  EXPECT_LE(peakThreads, 90) << "threads of trevik-admin at the peak";
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KiB of resident memory grown";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(c.process().Wait(15s), 0) << c.process().Output();
}

}  // namespace
}  // namespace trevik::testing
