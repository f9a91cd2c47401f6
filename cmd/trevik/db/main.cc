// trevik-db: runs the apps' statements against their MariaDB databases for the other programs
// of the platform, over a Unix socket.
#include <mysql.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "cmd/trevik/db/db_pool.h"
#include "cmd/trevik/db/handlers.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/options.h"
#include "internal/config/config.h"
#include "internal/protocol/client.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/server.h"

int main(int argc, char** argv) {
  auto opt = trevik::base::ParseOptions(
      "trevik-db", argc, argv,
      {{"socket", "/run/trevik-db.1.sock", "Unix socket path"},
       {"config", "/config", "Configuration directory"},
       {"logs-socket", "/run/trevik-logs.1.sock", "trevik-logs socket path"},
       {"frame-timeout", "30s", "Time a client has to finish a frame it has started"}});
  trevik::base::InitLogging();
  trevik::protocol::ServerOptions serverOptions;
  if (!absl::ParseDuration(opt["frame-timeout"], &serverOptions.frameTimeout) ||
      serverOptions.frameTimeout <= absl::ZeroDuration()) {
    TLOG("[db] invalid -frame-timeout: {}", opt["frame-timeout"]);
    return 1;
  }

  // Before any thread starts: every thread inherits the blocked signals, so only sigwait below
  // sees them, and the client library is set up once.
  const sigset_t signals = trevik::base::BlockReloadSignal(trevik::base::BlockStopSignals());
  trevik::base::RaiseFileLimit();
  mysql_library_init(0, nullptr, nullptr);

  auto registry = trevik::config::NewRegistry(opt["config"]);
  if (absl::Status s = registry->Load(); !s.ok()) {
    TLOG("load config: {}", s.message());
    return 1;
  }
  TLOG("[db] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));

  auto service = std::make_shared<trevik::db::Service>(
      trevik::db::Service{trevik::db::NewDBPool(registry), trevik::db::ErrorReporter(nullptr)});
  auto logs = trevik::protocol::NewPool(opt["logs-socket"], 3);
  service->reporter = trevik::db::ErrorReporter(logs);

  const std::string socketPath = opt["socket"];
  auto server = trevik::protocol::NewServer(
      socketPath,
      [service](trevik::protocol::Context ctx, const trevik::protocol::Request& req) {
        return trevik::db::handleRequest(ctx, req, *service);
      },
      serverOptions);
  if (absl::Status s = server->Start(); !s.ok()) {
    TLOG("start server: {}", s.message());
    return 1;
  }
  TLOG("[db] trevik-db started on {}", socketPath);

  // SIGHUP: the registry is read again; handles of apps whose settings changed or that are gone
  // are let go once their requests are done. A configuration that fails to load changes nothing.
  trevik::base::WaitForStopSignal(signals, [&] {
    TLOG("[db] reloading configuration");
    if (absl::Status s = registry->Reload(); !s.ok()) {
      TLOG("[db] reload failed, keeping the previous configuration: {}", s.message());
      return;
    }
    for (const std::string& app : service->pool->RegistryChanged()) {
      TLOG("[db] app {} removed or changed: its connections close once their requests end", app);
    }
    TLOG("[db] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));
  });

  TLOG("[db] shutting down...");
  if (!server->Stop()) {
    // A handler is stuck past the grace (its database does not answer): closing the pools
    // under it would crash, waiting would not end. Exit now; the kernel closes the rest.
    std::_Exit(0);
  }
  logs->Close();
  // Reports still queued are dropped, and those being sent are cut short: a logs service that
  // does not answer must not hold up the exit.
  trevik::protocol::StopReports(absl::Seconds(2));
  service->pool->Close();
  mysql_library_end();
  return 0;
}
