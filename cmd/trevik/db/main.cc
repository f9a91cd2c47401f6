// trevik-db: runs the apps' statements against their MariaDB databases for the other programs
// of the platform, over a Unix socket.
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <mysql.h>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/db/db_pool.h"
#include "cmd/trevik/db/handlers.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/protocol/client.h"
#include "internal/protocol/logs.h"
#include "internal/protocol/server.h"

ABSL_FLAG(std::string, socket, "/run/trevik-db.1.sock", "Unix socket path");
ABSL_FLAG(std::string, config, "/config", "Configuration directory");
ABSL_FLAG(std::string, logs_socket, "/run/trevik-logs.1.sock", "trevik-logs socket path");

namespace {

// The option is spelled -logs-socket on the command line; flag identifiers cannot hold a
// hyphen, so the spelling is mapped before parsing.
std::vector<char*> mapOptionNames(int argc, char** argv, std::vector<std::string>& storage) {
  storage.assign(argv, argv + argc);
  for (size_t i = 1; i < storage.size(); ++i) {
    std::string& a = storage[i];
    if (a == "--") break;
    for (const char* prefix : {"--logs-socket", "-logs-socket"}) {
      size_t n = std::strlen(prefix);
      if (a.compare(0, n, prefix) == 0 && (a.size() == n || a[n] == '=')) {
        a = "--logs_socket" + a.substr(n);
        break;
      }
    }
  }
  std::vector<char*> out;
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> storage;
  std::vector<char*> args = mapOptionNames(argc, argv, storage);
  absl::ParseCommandLine(static_cast<int>(args.size() - 1), args.data());
  trevik::base::InitLogging();

  // Before any thread starts: every thread inherits the blocked signals, so only sigwait below
  // sees them, and the client library is set up once.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  mysql_library_init(0, nullptr, nullptr);

  auto registry = trevik::config::NewRegistry(absl::GetFlag(FLAGS_config));
  if (absl::Status s = registry->Load(); !s.ok()) {
    TLOG("load config: {}", s.message());
    return 1;
  }
  TLOG("[db] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));

  auto service = std::make_shared<trevik::db::Service>(trevik::db::Service{
      trevik::db::NewDBPool(registry),
      trevik::db::ErrorReporter(nullptr)});
  auto logs = trevik::protocol::NewPool(absl::GetFlag(FLAGS_logs_socket), 3);
  service->reporter = trevik::db::ErrorReporter(logs);

  const std::string socketPath = absl::GetFlag(FLAGS_socket);
  auto server = trevik::protocol::NewServer(
      socketPath, [service](trevik::protocol::Context ctx, const trevik::protocol::Request& req) {
        return trevik::db::handleRequest(ctx, req, *service);
      });
  if (absl::Status s = server->Start(); !s.ok()) {
    TLOG("start server: {}", s.message());
    return 1;
  }
  TLOG("[db] trevik-db started on {}", socketPath);

  int sig = 0;
  sigwait(&stopSignals, &sig);  // later signals stay blocked, hence ignored

  TLOG("[db] shutting down...");
  server->Stop();
  logs->Close();
  trevik::protocol::WaitForReports();
  service->pool->Close();
  mysql_library_end();
  return 0;
}
