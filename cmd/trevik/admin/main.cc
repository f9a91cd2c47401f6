// trevik-admin: the web console under /admin/. Reads its options, opens the console, serves
// until SIGINT or SIGTERM (SIGHUP reads the app registry again), and shuts it down.
#include "absl/strings/numbers.h"
#include "cmd/trevik/admin/server.h"
#include "internal/base/log.h"
#include "internal/base/program.h"
#include "internal/config/watcher.h"
#include "internal/infra/ssh.h"
#include "internal/metrics/metrics.h"
#include "internal/version/version.h"

// Checks every option it parses before the console opens, then runs the console in a fixed order:
// open, add metrics, serve, wait for signals, shut down. The code after a failed check goes on to
// use the value, as with *trusted and *console, so it relies on Fail not returning.
int main(int argc, char** argv) {
  using namespace trevik;
  // A row holds an option's name, its default and its help text. Values are read back as text by
  // name, so renaming a row means renaming its program["..."] lookups too.
  const base::Program program(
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
       {"max-conns-per-address", "64",
        "Open connections one client address may hold (a trusted proxy's count per client)"},
       {"known-hosts", infra::DefaultKnownHostsPath(),
        "SSH known-hosts file for the managed servers"},
       {"trevctl-socket", "/run/trevctl.sock", "Gateway control socket"},
       {"metrics-address", "", "host:port (or a port, on loopback) serving /metrics; empty: off"},
       {"watch-config", "true", config::kWatchConfigHelp},
       {"webauthn-rp-id", "localhost",
        "Passkeys: the relying party id, the host name browsers reach the console at"},
       {"webauthn-origin", "http://localhost:9000",
        "Passkeys: the console's origin as browsers see it (scheme://host[:port])"}});

  admin::AdminOptions options;
  // The whole text must be a number from 0 to 65535: "9000" passes, while "9000x", "-1" and
  // "65536" end the program here. Port 0 is accepted.
  if (!absl::SimpleAtoi(program["port"], &options.Port) || options.Port < 0 ||
      options.Port > 65535) {
    program.Fail("server error", absl::InvalidArgumentError("invalid port: " + program["port"]));
  }
  auto trusted = web::TrustedProxies::Parse(program["trusted-proxies"]);
  if (!trusted.ok()) program.Fail("trusted proxies", trusted.status());
  options.TrustedProxies = *trusted;
  // The limit must be at least 1, since 0 would leave a client no connection at all.
  if (!absl::SimpleAtoi(program["max-conns-per-address"], &options.MaxConnectionsPerAddress) ||
      options.MaxConnectionsPerAddress < 1) {
    program.Fail("server error", absl::InvalidArgumentError("invalid max-conns-per-address: " +
                                                            program["max-conns-per-address"]));
  }
  // These values are copied as given; nothing here checks that a path or socket exists.
  options.ConfigDir = program["config"];
  options.SecretsDir = program["secrets"];
  options.DBSocket = program["db-socket"];
  options.LogsSocket = program["logs-socket"];
  options.CronSocket = program["cron-socket"];
  options.InfraDB = program["infra-db"];
  options.KnownHosts = program["known-hosts"];
  options.TrevctlSocket = program["trevctl-socket"];
  options.WebAuthn.RPID = program["webauthn-rp-id"];
  options.WebAuthn.Origin = program["webauthn-origin"];
  options.Version = version::kVersion;

  // A change under the configuration root (a file edited by hand, or written by the other
  // programs' operators) is taken as a SIGHUP.
  auto watcher = config::WatchForReload(program["config"], program["watch-config"], "[admin]");
  // The watcher is held by a local of main, so it lives until main returns and outlasts the
  // console, which is declared after it.
  if (!watcher.ok()) program.Fail("watch config", watcher.status());

  auto console = admin::AdminServer::Open(options);
  if (!console.ok()) program.Fail(console.status());

  // Off unless asked for.
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  if (!program["metrics-address"].empty()) {
    auto ep = metrics::Endpoint::Open(program["metrics-address"]);
    if (!ep.ok()) program.Fail("start metrics", ep.status());
    // Moved out of the block because ep ends with it. As metricsEndpoint is declared after the
    // console, it is destroyed first.
    metricsEndpoint = std::move(*ep);
    (*console)->AddMetrics(*metricsEndpoint);
    TLOG("[admin] metrics on http://{}/metrics", metricsEndpoint->address());
  }

  // Serve has to return before the signal loop below can start, and its error ends the program
  // there.
  if (absl::Status s = (*console)->Serve(); !s.ok()) program.Fail(s);
  // The callback holds the console by reference, which stays valid because Shutdown comes only
  // after this call returns.
  program.Serve([&console] { (*console)->ReloadRegistry(); });
  if (absl::Status s = (*console)->Shutdown(); !s.ok()) program.Fail(s);
  return 0;
}
