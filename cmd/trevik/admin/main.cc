// trevik-admin: the web console under /admin/. Wiring only: options, start-up in order,
// serving, and an ordered shutdown; the console itself lives in trevik_admin_lib.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/admin/server.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/options.h"
#include "internal/base/status.h"
#include "internal/base/task_group.h"
#include "internal/config/watcher.h"
#include "internal/metrics/metrics.h"
#include "internal/protocol/logs.h"
#include "internal/version/version.h"
#include "internal/web/server.h"

namespace {

using namespace trevik;

// Sessions and rate-limit entries are swept on one timer.
constexpr absl::Duration kSweepEvery = absl::Seconds(300);
// How long shutdown waits for running handlers once their stop token is requested.
constexpr absl::Duration kShutdownGrace = absl::Seconds(5);

[[noreturn]] void fatal(const std::string& what, const absl::Status& s) {
  TLOG("{}: {}", what, s.message());
  std::exit(1);
}

void scheduleLimiterSweep(base::TaskGroup& tasks, admin::RateLimiter& limiter) {
  tasks.SubmitAt(absl::Now() + kSweepEvery, [&tasks, &limiter](std::stop_token stop) {
    if (stop.stop_requested()) return;
    limiter.Sweep();
    scheduleLimiterSweep(tasks, limiter);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Options.
  auto opt = base::ParseOptions(
      "trevik-admin", argc, argv,
      {{"port", "9000", "HTTP server port"},
       {"config", "/config", "Configuration directory"},
       {"secrets", "/secrets", "Secrets directory"},
       {"db-socket", "/run/trevik-db.1.sock", "DB service socket"},
       {"logs-socket", "/run/trevik-logs.1.sock", "Logs service socket"},
       {"cron-socket", "/run/trevik-cron.1.sock", "Cron service socket"},
       {"infra-db", "/data/infra.db", "Infrastructure SQLite database path"},
       {"trusted-proxies", "127.0.0.0/8,::1",
        "Proxies whose X-Forwarded-For is believed (addresses or networks, comma-separated)"},
       {"known-hosts", infra::DefaultKnownHostsPath(),
        "SSH known-hosts file for the managed servers"},
       {"trevctl-socket", "/run/trevctl.sock", "Gateway control socket"},
       {"metrics-address", "", "host:port (or a port, on loopback) serving /metrics; empty: off"},
       {"watch-config", "true", config::kWatchConfigHelp}});
  base::InitLogging();
  const sigset_t signals = base::BlockReloadSignal(base::BlockStopSignals());
  base::RaiseFileLimit();

  int port = 0;
  if (!absl::SimpleAtoi(opt["port"], &port) || port < 0 || port > 65535) {
    fatal("server error", absl::InvalidArgumentError("invalid port: " + opt["port"]));
  }
  auto trusted = web::TrustedProxies::Parse(opt["trusted-proxies"]);
  if (!trusted.ok()) fatal("trusted proxies", trusted.status());

  auto s = std::make_unique<admin::AdminServer>();
  s->version = version::kVersion;
  s->trustedProxies = *trusted;
  s->secretsDir = opt["secrets"];
  s->trevctlSocket = opt["trevctl-socket"];

  // 2. The user file.
  const std::string usersPath = opt["secrets"] + "/admin_users.yaml";
  auto adminCfg = admin::LoadAdminConfig(usersPath);
  if (!adminCfg.ok()) fatal("load admin config", adminCfg.status());
  s->adminCfg = std::make_unique<admin::UserFile>(std::move(*adminCfg), usersPath);
  TLOG("[admin] loaded {} admin users", s->adminCfg->UserCount());

  // A change under the configuration root (a file edited by hand, or written by the other
  // programs' operators) is taken as a SIGHUP.
  auto watcher = config::WatchForReload(opt["config"], opt["watch-config"], "[admin]");
  if (!watcher.ok()) fatal("watch config", watcher.status());

  // 3. The app registry.
  s->registry = config::NewRegistry(opt["config"]);
  if (absl::Status st = s->registry->Load(); !st.ok()) fatal("load config", st);
  TLOG("[admin] loaded apps: [{}]", absl::StrJoin(s->registry->Apps(), " "));

  // 4. Service pools (no connection yet).
  s->services = admin::NewServicePool(opt["db-socket"], opt["logs-socket"], opt["cron-socket"]);

  // 5. Sessions, swept in the background.
  base::TaskGroup background("admin-sweep", 1, 16);
  s->sessions = std::make_unique<auth::SessionStore>(s->adminCfg->session());
  s->sessions->Cleanup(background);

  // 6. Rate limiter, permissions, audit.
  const admin::RateLimitConfig& limits = s->adminCfg->rateLimit();
  s->rateLimiter =
      std::make_unique<admin::RateLimiter>(limits.LoginMax, absl::Seconds(limits.LoginWindow));
  scheduleLimiterSweep(background, *s->rateLimiter);
  s->perms = std::make_unique<admin::PermissionChecker>();
  s->audit = std::make_unique<admin::AuditLogger>(s->services.Logs, "admin");

  // 7. Infrastructure store.
  auto infraDB = infra::Store::Open(opt["infra-db"]);
  if (!infraDB.ok()) fatal("open infra db", infraDB.status());
  s->infraDB = std::move(*infraDB);
  TLOG("[admin] infra db opened: {}", opt["infra-db"]);

  // 8. SSH pool.
  s->sshPool = infra::NewSSHPool(absl::Seconds(30), opt["known-hosts"]);

  // 9. Templates.
  auto templates = admin::loadTemplates();
  if (!templates.ok()) fatal("load templates", templates.status());
  s->templates = std::move(*templates);
  TLOG("[admin] templates loaded (embedded)");

  // Off unless asked for.
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  if (!opt["metrics-address"].empty()) {
    auto ep = metrics::Endpoint::Open(opt["metrics-address"]);
    if (!ep.ok()) fatal("start metrics", ep.status());
    metricsEndpoint = std::move(*ep);
    metricsEndpoint->Add(s->logins);
    metricsEndpoint->Add(metrics::CounterFunc(
        "trevik_admin_rate_limit_refusals_total",
        "Sign-in and second-factor attempts refused by the rate limit.",
        [limiter = s->rateLimiter.get()] { return static_cast<double>(limiter->refusals()); }));
    metricsEndpoint->Add(
        metrics::CounterFunc("trevik_logs_reports_dropped_total",
                             "Reports to the logs service dropped because its queue was full.",
                             [] { return static_cast<double>(protocol::DroppedReports()); }));
    TLOG("[admin] metrics on http://{}/metrics", metricsEndpoint->address());
  }

  // 10. Routes and server.
  web::Server server(s->handler());
  if (absl::Status st = server.Start("", port); !st.ok()) fatal("server error", st);
  TLOG("[admin] trevik-admin started on :{}", port == 0 ? server.port() : port);

  // 11. Until SIGINT or SIGTERM. SIGHUP reads the app registry again (as app creation and the
  // scan do after writing files); a configuration that fails to load changes nothing.
  base::WaitForStopSignal(signals, [&s] { s->reloadRegistry(); });
  TLOG("[admin] shutting down...");
  // No new connections; running handlers see their stop token and get a short grace before
  // what they use is closed.
  if (!server.Shutdown(kShutdownGrace)) {
    TLOG("[admin] {} handlers still running after {}", server.running(),
         absl::FormatDuration(kShutdownGrace));
  }
  background.Stop(absl::Seconds(1));
  s->audit->Stop(absl::Seconds(1));
  s->sshPool->CloseAll();
  s->infraDB->Close().IgnoreError();
  if (absl::Status st = server.Wait(); !st.ok()) fatal("server error", st);
  return 0;
}
