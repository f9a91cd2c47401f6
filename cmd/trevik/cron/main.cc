// trevik-cron: runs every app's scheduled jobs and answers health, list, status and trigger
// on its Unix socket.
#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/cron/actions.h"
#include "cmd/trevik/cron/manager.h"
#include "internal/base/log.h"
#include "internal/base/program.h"
#include "internal/base/task_group.h"
#include "internal/config/watcher.h"
#include "internal/metrics/metrics.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/loop.h"

int main(int argc, char** argv) {
  const trevik::base::Program opt(
      "trevik-cron", argc, argv,
      {{"socket", "/run/trevik-cron.1.sock", "Unix socket path"},
       {"config", "/config", "Configuration directory"},
       {"db-socket", "/run/trevik-db.1.sock", "DB service socket"},
       {"smtp-socket", "/run/trevik-smtp.1.sock", "SMTP service socket"},
       {"logs-socket", "/run/trevik-logs.1.sock", "Logs service socket"},
       {"metrics-address", "", "host:port (or a port, on loopback) serving /metrics; empty: off"},
       {"body-budget", "256",
        "MiB of incomplete request bodies held at most, all clients together"},
       {"watch-config", "true", trevik::config::kWatchConfigHelp}});
  int64_t budgetMiB = 0;
  if (!absl::SimpleAtoi(opt["body-budget"], &budgetMiB) || budgetMiB < 1) {
    TLOG("[cron] invalid -body-budget: {}", opt["body-budget"]);
    return 1;
  }
  trevik::protocol::AsyncServerOptions serverOptions;
  serverOptions.Budget =
      std::make_shared<trevik::protocol::BodyBudget>(static_cast<size_t>(budgetMiB) << 20);

  trevik::cron_service::InitHTTP();

  // A change under the configuration root (an app created in the console, a file edited by
  // hand) is taken as a SIGHUP.
  auto watcher = trevik::config::WatchForReload(opt["config"], opt["watch-config"], "[cron]");
  if (!watcher.ok()) opt.Fail(watcher.status());

  auto registry = trevik::config::NewRegistry(opt["config"]);
  if (auto s = registry->Load(); !s.ok()) opt.Fail("load config", s);
  TLOG("[cron] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));

  auto pool = [](const std::string& path) -> std::shared_ptr<trevik::protocol::Pool> {
    if (path.empty()) return nullptr;
    return trevik::protocol::NewPool(path, 2);
  };
  // Off unless asked for: then requests, attempts and runs are counted as well.
  namespace metrics = trevik::metrics;
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  std::shared_ptr<metrics::Table> requests;
  trevik::cron_service::ManagerOptions options;
  if (!opt["metrics-address"].empty()) {
    auto ep = metrics::Endpoint::Open(opt["metrics-address"]);
    if (!ep.ok()) opt.Fail("start metrics", ep.status());
    metricsEndpoint = std::move(*ep);
    requests = metrics::ServiceRequests("trevik_cron", {"health", "list", "status", "trigger"});
    auto attempts = std::make_shared<metrics::Table>(
        "trevik_cron_job_attempts_total", "Job attempts, by outcome and job type.",
        "trevik_cron_job_attempt_duration_seconds", "Time one attempt took, by outcome.",
        metrics::Label{"outcome", {"success", "failure"}},
        metrics::Label{"type", {"query_email", "http", "service", "other"}});
    auto runs = std::make_shared<metrics::Counters>(
        "trevik_cron_job_runs_total",
        "Runs ended: success, exhausted (every attempt failed), dropped (job removed).",
        metrics::Label{"outcome", {"success", "exhausted", "dropped"}});
    options.OnAttempt = [attempts](const trevik::cron::JobConfig& job, bool ok,
                                   absl::Duration took) {
      attempts->Observe(ok ? "success" : "failure", job.Type, took);
    };
    options.OnRunEnd = [runs](const char* outcome) {
      const std::string_view o(outcome);
      runs->Inc(o == "success" ? 0 : o == "exhausted" ? 1 : 2);
    };
    metricsEndpoint->Add(requests);
    metricsEndpoint->Add(attempts);
    metricsEndpoint->Add(runs);
    metricsEndpoint->Add(metrics::CounterFunc(
        "trevik_logs_reports_dropped_total",
        "Reports to the logs service dropped because its queue was full.",
        [] { return static_cast<double>(trevik::protocol::DroppedReports()); }));
    TLOG("[cron] metrics on http://{}/metrics", metricsEndpoint->address());
  }
  trevik::cron_service::CronManager manager(
      registry, opt["config"],
      {pool(opt["db-socket"]), pool(opt["smtp-socket"]), pool(opt["logs-socket"])}, options);
  (void)manager.Load();
  manager.Start();

  // The socket is served by a loop or two: requests are few and short. What waits on the
  // manager's locks runs on a few workers of its own, so that a long scan or reload never holds
  // up a loop (and `health` with it); the queue is bounded by the connections anyway, each
  // having at most one request under way.
  trevik::protocol::LoopSet loops(std::min(2, trevik::protocol::LoopSet::DefaultCount()));
  trevik::base::TaskGroup requestWorkers("cron-requests", 4, 4096);
  trevik::protocol::AsyncHandler handler = metrics::ObserveRequests(
      requests, [&manager, &requestWorkers](trevik::base::Context, trevik::protocol::Request req,
                                            metrics::Respond respond) {
        trevik::cron_service::Serve(manager, requestWorkers, std::move(req), std::move(respond));
      });
  trevik::protocol::AsyncServer server(opt["socket"], std::move(handler), loops, serverOptions);
  if (auto s = server.Start(); !s.ok()) opt.Fail("start server", s);
  TLOG("[cron] trevik-cron started on {}", opt["socket"]);

  // SIGHUP: the registry and every cron.yaml are read again; a configuration whose registry
  // fails to load changes nothing.
  opt.Serve([&] {
    TLOG("[cron] reloading configuration");
    if (auto s = registry->Reload(); !s.ok()) {
      TLOG("[cron] reload failed, keeping the previous configuration: {}", s.message());
      return;
    }
    TLOG("[cron] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));
    manager.Reload();
  });
  TLOG("[cron] shutting down...");
  // Requests under way are answered (their workers still run) within the server's grace.
  server.Stop();
  requestWorkers.Stop(absl::Seconds(1));
  // Attempts still working are asked to stop (HTTP transfers end at once, service calls at
  // their deadline); what has not ended after the grace is abandoned with the process.
  manager.Stop(absl::Seconds(3));
  trevik::protocol::StopReports(absl::Seconds(1));
  // Runs still in progress are abandoned with the process.
  opt.Exit(0);
}
