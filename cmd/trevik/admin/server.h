// trevik-admin's state for the life of the process, built in the order of its start-up: the
// user file, the app registry, the service pools, the sessions, the rate limiter, permissions
// and audit, the infrastructure store, the SSH pool, the templates; then the handler groups
// over them (handlers.h), the route table (routes.h) and the HTTP server.
//
// main() reads the options, opens the AdminServer, serves, and shuts it down on the stop
// signal. Tests open one the same way. Open, Serve and Shutdown are called from one thread;
// ReloadRegistry from any; the handlers run on the server's threads.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "internal/auth/webauthn.h"
#include "internal/base/reloads.h"
#include "internal/base/task_group.h"
#include "internal/metrics/metrics.h"
#include "internal/web/client_ip.h"
#include "internal/web/http.h"

namespace trevik::web {
class Router;
class Server;
}  // namespace trevik::web

namespace trevik::admin {

struct AdminOptions {
  int Port = 9000;
  std::string ConfigDir = "/config";
  std::string SecretsDir = "/secrets";
  std::string DBSocket, LogsSocket, CronSocket;  // empty: no pool for that service
  std::string InfraDB = "/data/infra.db";
  std::string KnownHosts;     // the SSH known-hosts file of the managed servers
  std::string TrevctlSocket;  // the gateway's control socket
  web::TrustedProxies TrustedProxies = web::TrustedProxies::Loopback();
  // Open connections one client address may hold (a trusted proxy's count per client).
  int MaxConnectionsPerAddress = 64;
  // Passkeys: the relying party as browsers see it (checked by Open).
  auth::WebAuthnConfig WebAuthn;
  std::string Version = "dev";
};

class AdminServer {
 public:
  // The start-up steps after the options, in order, each logging its line. A failure is the
  // error, its text the fatal message ("passkey settings: …", "load admin config: …", "load config:
  // …", "open infra db: …", "load templates: …").
  static absl::StatusOr<std::unique_ptr<AdminServer>> Open(const AdminOptions& options);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Serves the routes on all interfaces at the options' port, in the background, and logs
  // "[admin] trevik-admin started on :PORT"; "server error: …" when the port cannot be had.
  absl::Status Serve();
  // The port served (the one the system chose for port 0).
  int port() const;
  // The routes behind the logging middleware and the error pages: what the server runs.
  web::Handler Handler();

  // On SIGHUP: the configuration root read afresh, whole (apps gone from disk leave the
  // console), on a thread of its own; signals that come while one waits merge into it. A
  // configuration that fails to load is logged and the running one stays as it was.
  void ReloadRegistry();

  // The console's counters at /metrics: sign-ins by outcome, rate-limit refusals, dropped
  // reports.
  void AddMetrics(metrics::Endpoint& endpoint) const;

  // Logs "[admin] shutting down...", closes the server (running handlers see their stop token
  // and get a short grace), stops the background work and closes the SSH connections and the
  // inventory. The server's own failure, if any, is the error ("server error: …").
  absl::Status Shutdown();

 private:
  struct State;
  explicit AdminServer(std::unique_ptr<State> state);
  // After a handler has written an app's files: the registry's Load (apps added or replaced),
  // ahead of a waiting re-read. A failure is logged and the handler goes on.
  void refreshRegistry();
  void reloadRegistryNow();

  std::unique_ptr<State> state_;
  // Destroyed (its thread stopped) after the server, before the state its re-reads use.
  std::unique_ptr<base::Reloads> registryReloads_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
};

}  // namespace trevik::admin
