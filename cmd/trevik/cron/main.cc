// trevik-cron: runs every app's scheduled jobs and answers health, list, status and trigger
// on its Unix socket.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/cron/actions.h"
#include "cmd/trevik/cron/manager.h"
#include "internal/base/log.h"
#include "internal/protocol/server.h"

namespace {

struct Option {
  const char* name;
  std::string value;
  const char* help;
};

void usage(const std::vector<Option>& opts) {
  std::cerr << "Usage of trevik-cron:\n";
  for (const Option& o : opts) {
    std::cerr << "  -" << o.name << " string\n    \t" << o.help << " (default \"" << o.value
              << "\")\n";
  }
}

// Options as -name value, -name=value, --name value or --name=value. Exits with status 2 on
// an unknown or incomplete option, 0 after -h / -help.
std::map<std::string, std::string> parseOptions(int argc, char** argv,
                                                std::vector<Option> opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(opts);
      std::exit(0);
    }
    Option* o = nullptr;
    for (Option& x : opts) {
      if (name == x.name) o = &x;
    }
    if (o == nullptr) {
      std::cerr << "flag provided but not defined: -" << name << "\n";
      usage(opts);
      std::exit(2);
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: -" << name << "\n";
        usage(opts);
        std::exit(2);
      }
      value = argv[++i];
    }
    o->value = value;
  }
  std::map<std::string, std::string> out;
  for (const Option& o : opts) out[o.name] = o.value;
  return out;
}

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
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto opt = parseOptions(argc, argv,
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
  auto manager = std::make_shared<trevik::cron::CronManager>(
      registry, opt["config"], pool(opt["db-socket"]), pool(opt["smtp-socket"]),
      pool(opt["logs-socket"]));
  (void)manager->Load();
  manager->Start();

  auto server = trevik::protocol::NewServer(
      opt["socket"], [manager](trevik::protocol::Context, const trevik::protocol::Request& req) {
        return trevik::cron::Dispatch(*manager, req);
      });
  if (auto s = server->Start(); !s.ok()) {
    TLOG("start server: {}", s.message());
    quit(1);
  }
  TLOG("[cron] trevik-cron started on {}", opt["socket"]);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  TLOG("[cron] shutting down...");
  server->Stop();
  manager->Stop();
  quit(0);
}
