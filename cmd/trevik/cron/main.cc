// trevik-cron: runs every app's scheduled jobs and answers health, list, status and trigger
// on its Unix socket.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/cron/actions.h"
#include "cmd/trevik/cron/manager.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/options.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/server.h"

namespace {

[[noreturn]] void quit(int status) {
  spdlog::default_logger()->flush();
  std::fflush(stderr);
  // Runs still in progress are abandoned with the process: leave without tearing down the
  // globals they may still be using.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // only the sigwait below receives them.
  const sigset_t signals = trevik::base::BlockReloadSignal(trevik::base::BlockStopSignals());
  trevik::base::RaiseFileLimit();

  auto opt = trevik::base::ParseOptions(
      "trevik-cron", argc, argv,
      {{"socket", "/run/trevik-cron.1.sock", "Unix socket path"},
       {"config", "/config", "Configuration directory"},
       {"db-socket", "/run/trevik-db.1.sock", "DB service socket"},
       {"smtp-socket", "/run/trevik-smtp.1.sock", "SMTP service socket"},
       {"logs-socket", "/run/trevik-logs.1.sock", "Logs service socket"}});

  trevik::base::InitLogging();
  trevik::cron::InitHTTP();

  auto registry = trevik::config::NewRegistry(opt["config"]);
  if (auto s = registry->Load(); !s.ok()) {
    TLOG("load config: {}", s.message());
    quit(1);
  }
  TLOG("[cron] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));

  auto pool = [](const std::string& path) -> std::shared_ptr<trevik::protocol::Pool> {
    if (path.empty()) return nullptr;
    return trevik::protocol::NewPool(path, 2);
  };
  trevik::cron::CronManager manager(
      registry, opt["config"],
      {pool(opt["db-socket"]), pool(opt["smtp-socket"]), pool(opt["logs-socket"])});
  (void)manager.Load();
  manager.Start();

  auto server = trevik::protocol::NewServer(
      opt["socket"], [&manager](trevik::protocol::Context, const trevik::protocol::Request& req) {
        return trevik::cron::Dispatch(manager, req);
      });
  if (auto s = server->Start(); !s.ok()) {
    TLOG("start server: {}", s.message());
    quit(1);
  }
  TLOG("[cron] trevik-cron started on {}", opt["socket"]);

  // SIGHUP: the registry and every cron.yaml are read again; a configuration whose registry
  // fails to load changes nothing.
  trevik::base::WaitForStopSignal(signals, [&] {
    TLOG("[cron] reloading configuration");
    if (auto s = registry->Reload(); !s.ok()) {
      TLOG("[cron] reload failed, keeping the previous configuration: {}", s.message());
      return;
    }
    TLOG("[cron] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));
    manager.Reload();
  });
  TLOG("[cron] shutting down...");
  server->Stop();
  // Attempts still working are asked to stop (HTTP transfers end at once, service calls at
  // their deadline); what has not ended after the grace is abandoned with the process.
  manager.Stop(absl::Seconds(3));
  trevik::protocol::StopReports(absl::Seconds(1));
  quit(0);
}
