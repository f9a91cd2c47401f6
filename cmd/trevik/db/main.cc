// trevik-db: runs the apps' statements against their MariaDB databases for the other programs
// of the platform, over a Unix socket.
#include <malloc.h>
#include <mysql.h>

#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/db/db_pool.h"
#include "cmd/trevik/db/handlers.h"
#include "cmd/trevik/db/resolver.h"
#include "internal/base/log.h"
#include "internal/base/program.h"
#include "internal/config/config.h"
#include "internal/config/watcher.h"
#include "internal/metrics/metrics.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/client.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/loop.h"

namespace {

// The cached handles' figures, one sample per app in each family.
std::vector<prometheus::MetricFamily> poolFamilies(
    const std::vector<std::pair<std::string, trevik::db::DBHandle::Stats>>& stats) {
  using prometheus::MetricType;
  std::vector<std::pair<std::string, double>> open, idle, waiting, waits;
  for (const auto& [app, s] : stats) {
    open.emplace_back(app, s.Open);
    idle.emplace_back(app, s.Idle);
    waiting.emplace_back(app, s.Waiting);
    waits.emplace_back(app, static_cast<double>(s.Waits));
  }
  namespace m = trevik::metrics;
  return {m::Family("trevik_db_pool_open_connections", "Connections open (idle or in use).",
                    MetricType::Gauge, "app", open),
          m::Family("trevik_db_pool_idle_connections", "Connections open and idle.",
                    MetricType::Gauge, "app", idle),
          m::Family("trevik_db_pool_waiting_requests",
                    "Requests waiting for a connection, all being in use.", MetricType::Gauge,
                    "app", waiting),
          m::Family("trevik_db_pool_waits_total",
                    "Requests that had to wait for a connection (since the app's handle was made).",
                    MetricType::Counter, "app", waits)};
}

}  // namespace

int main(int argc, char** argv) {
  const trevik::base::Program opt(
      "trevik-db", argc, argv,
      {{"socket", "/run/trevik-db.1.sock", "Unix socket path"},
       {"config", "/config", "Configuration directory"},
       {"logs-socket", "/run/trevik-logs.1.sock", "trevik-logs socket path"},
       {"frame-timeout", "30s", "Time a client has to finish a frame it has started"},
       {"loops", "0",
        "Event loops (threads serving clients and databases); 0: one per CPU, at most 8"},
       {"spin", "true",
        "true: loops at work poll for their next event on CPUs left idle (lower latency, more "
        "CPU time); false: they always sleep"},
       {"body-budget", "256",
        "MiB of incomplete request bodies held at most, all clients together"},
       {"metrics-address", "", "host:port (or a port, on loopback) serving /metrics; empty: off"},
       {"watch-config", "true", trevik::config::kWatchConfigHelp}});
  trevik::protocol::AsyncServerOptions serverOptions;
  if (!absl::ParseDuration(opt["frame-timeout"], &serverOptions.FrameTimeout) ||
      serverOptions.FrameTimeout <= absl::ZeroDuration()) {
    TLOG("[db] invalid -frame-timeout: {}", opt["frame-timeout"]);
    opt.Exit(1);
  }
  int loopCount = 0;
  if (!absl::SimpleAtoi(opt["loops"], &loopCount) || loopCount < 0 || loopCount > 256) {
    TLOG("[db] invalid -loops: {}", opt["loops"]);
    opt.Exit(1);
  }
  if (loopCount == 0) loopCount = trevik::protocol::LoopSet::DefaultCount();
  if (opt["spin"] != "true" && opt["spin"] != "false") {
    TLOG("[db] invalid -spin: {}", opt["spin"]);
    opt.Exit(1);
  }
  serverOptions.Spin = opt["spin"] == "true";
  int64_t budgetMiB = 0;
  if (!absl::SimpleAtoi(opt["body-budget"], &budgetMiB) || budgetMiB < 1) {
    TLOG("[db] invalid -body-budget: {}", opt["body-budget"]);
    opt.Exit(1);
  }
  serverOptions.Budget =
      std::make_shared<trevik::protocol::BodyBudget>(static_cast<size_t>(budgetMiB) << 20);
  // Answers and results of megabytes are allocated and freed all the time: above 1 MiB they
  // get pages of their own, handed back when freed, instead of staying in the heap (glibc
  // raises its threshold after each large free, so that they end up kept).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before any thread starts: the client library is set up once.
  mysql_library_init(0, nullptr, nullptr);

  // A change under the configuration root (an app created in the console, a file edited by
  // hand) is taken as a SIGHUP.
  auto watcher = trevik::config::WatchForReload(opt["config"], opt["watch-config"], "[db]");
  if (!watcher.ok()) opt.Fail(watcher.status());

  auto registry = trevik::config::NewRegistry(opt["config"]);
  if (absl::Status s = registry->Load(); !s.ok()) opt.Fail("load config", s);
  TLOG("[db] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));

  auto service = std::make_shared<trevik::db::Service>(
      trevik::db::Service{trevik::db::NewDBPool(registry), trevik::db::ErrorReporter(nullptr),
                          std::make_shared<trevik::base::TaskGroup>("db-introspect", 4, 64)});
  trevik::protocol::LoopSet loops(loopCount);
  auto logs = trevik::protocol::NewPool(opt["logs-socket"], 3);
  service->Reporter = trevik::db::ErrorReporter(logs);

  // Off unless asked for: then each request also notes its action, code and time taken.
  namespace metrics = trevik::metrics;
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  std::shared_ptr<metrics::Table> requests;
  if (!opt["metrics-address"].empty()) {
    auto ep = metrics::Endpoint::Open(opt["metrics-address"]);
    if (!ep.ok()) opt.Fail("start metrics", ep.status());
    metricsEndpoint = std::move(*ep);
    requests = metrics::ServiceRequests(
        "trevik_db", {"health", "query", "query_one", "insert", "update", "delete", "introspect"});
    metricsEndpoint->Add(requests);
    metricsEndpoint->Add(std::make_shared<metrics::Gather>(
        [pool = service->Pool] { return poolFamilies(pool->Stats()); }));
    // Where the event loops' time goes: at work, or polling for the next event (-spin).
    auto loopSeconds = [&loops](int64_t (trevik::protocol::EventLoop::*of)() const) {
      return [&loops, of] {
        int64_t ns = 0;
        for (int i = 0; i < loops.size(); ++i) ns += (loops.at(i).*of)();
        return static_cast<double>(ns) / 1e9;
      };
    };
    metricsEndpoint->Add(
        metrics::CounterFunc("trevik_db_loop_busy_seconds_total",
                             "Time the event loops spent at work, all loops together.",
                             loopSeconds(&trevik::protocol::EventLoop::busyNanos)));
    metricsEndpoint->Add(metrics::CounterFunc(
        "trevik_db_loop_spin_seconds_total",
        "Time the event loops spent polling for their next event on idle CPUs instead of "
        "sleeping (-spin), all loops together.",
        loopSeconds(&trevik::protocol::EventLoop::spinNanos)));
    metricsEndpoint->Add(metrics::CounterFunc(
        "trevik_logs_reports_dropped_total",
        "Reports to the logs service dropped because its queue was full.",
        [] { return static_cast<double>(trevik::protocol::DroppedReports()); }));
    TLOG("[db] metrics on http://{}/metrics", metricsEndpoint->address());
  }

  const std::string socketPath = opt["socket"];
  trevik::protocol::AsyncHandler handler = metrics::ObserveRequests(
      requests, [service](trevik::base::Context ctx, trevik::protocol::Request req,
                          metrics::Respond respond) {
        trevik::db::handleRequest(ctx, std::move(req), *service, std::move(respond));
      });
  auto server = std::make_unique<trevik::protocol::AsyncServer>(socketPath, std::move(handler),
                                                                loops, serverOptions);
  // Stopping cuts the statements in progress short, so their requests are answered at once.
  std::stop_callback cancelOnStop(server->lifetime(), [pool = service->Pool] { pool->Cancel(); });
  if (absl::Status s = server->Start(); !s.ok()) opt.Fail("start server", s);
  TLOG("[db] trevik-db started on {}", socketPath);

  // SIGHUP: the registry is read again; handles of apps whose settings changed or that are gone
  // are let go once their requests are done. A configuration that fails to load changes nothing.
  opt.Serve([&] {
    TLOG("[db] reloading configuration");
    if (absl::Status s = registry->Reload(); !s.ok()) {
      TLOG("[db] reload failed, keeping the previous configuration: {}", s.message());
      return;
    }
    for (const std::string& app : service->Pool->RegistryChanged()) {
      TLOG("[db] app {} removed or changed: its connections close once their requests end", app);
    }
    TLOG("[db] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));
  });

  TLOG("[db] shutting down...");
  if (!server->Stop()) {
    // An introspection is stuck past the grace: closing the pools under it would crash,
    // waiting would not end. Exit now; the kernel closes the rest.
    opt.Exit(0);
  }
  service->Introspectors->Stop(absl::Seconds(1));
  trevik::db::HostResolver::Stop(absl::Seconds(1));
  logs->Close();
  // Reports still queued are dropped, and those being sent are cut short: a logs service that
  // does not answer must not hold up the exit.
  trevik::protocol::StopReports(absl::Seconds(2));
  service->Pool->Close();
  // The connections close on their loops, which end after that.
  loops.Stop();
  mysql_library_end();
  opt.Exit(0);
}
