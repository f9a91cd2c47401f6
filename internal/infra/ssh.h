// SSH to the managed servers: a pool keeping at most one open connection per server (keyed
// by its store id) and a client that runs one shell command at a time with a deadline,
// collecting its output and exit status. Built on libssh.
//
// Host keys are checked against one known-hosts file in OpenSSH format, given to the pool
// (the console's -known-hosts option; default ~/.ssh/known_hosts of the running user, see
// DefaultKnownHostsPath). An unknown or changed host key refuses the connection. An operator
// adds a server's key beforehand, for example:
//   ssh-keyscan -p 22 -t ed25519 203.0.113.7 >> ~/.ssh/known_hosts
// (check the printed fingerprint out of band; -H hashes the host names, which works too).
//
// Thread-safety: SSHPool and SSHClient may be used from any number of threads. Connect holds
// the pool lock for its whole run; each client's lock serialises its Exec, isAlive and Close.
// Lock order is always pool lock, then client lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "internal/infra/incus.h"
#include "internal/infra/models.h"
#include "internal/infra/nginx.h"

struct ssh_session_struct;

namespace trevik::infra {

// What bounds a remote operation: a deadline and, optionally, a stop request that cancels
// it early. Cheap to copy.
class Context {
 public:
  explicit Context(absl::Time deadline = absl::InfiniteFuture(), std::stop_token stop = {})
      : deadline_(deadline), stop_(std::move(stop)) {}
  static Context WithTimeout(absl::Duration timeout, std::stop_token stop = {}) {
    return Context(absl::Now() + timeout, std::move(stop));
  }

  absl::Time deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }
  // OK while the operation may go on; otherwise "context deadline exceeded"
  // (DeadlineExceeded) or "context canceled" (Cancelled).
  absl::Status Err() const;

 private:
  absl::Time deadline_;
  std::stop_token stop_;
};

struct SSHResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  absl::Duration Duration;  // from just before the command started to its end
};

// The exit code that stands for a command ended by `signal` ("KILL" → 137): 128 plus the
// signal's number, 128 for a name not in the usual list.
int SignalExitCode(absl::string_view signal);

// ~/.ssh/known_hosts of the user the process runs as (from the password database, as
// OpenSSH finds it).
std::string DefaultKnownHostsPath();

class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  const Server& server() const { return server_; }

  // Alive when a session channel can still be opened on the connection.
  bool isAlive();
  // Closes the connection; later commands fail with "ssh client not connected".
  absl::Status Close();

  // Runs `command` through the remote account's shell with empty standard input. A
  // non-zero exit status is a result, not an error; the SSH layer's failures are errors
  // ("create session: …", "exec command: …"). When ctx ends first the remote command is
  // sent KILL and ctx's error is returned.
  absl::StatusOr<SSHResult> Exec(const Context& ctx, const std::string& command);
  // Exec, then "command failed (exit N): <stderr>" for a non-zero status; otherwise the
  // standard output without surrounding white space.
  absl::StatusOr<std::string> ExecSimple(const Context& ctx, const std::string& command);

  // Incus (incus.cc). The name is passed as one shell word, whatever it holds.
  absl::StatusOr<std::vector<IncusContainer>> ListIncusContainers(const Context& ctx);
  absl::Status StartIncusContainer(const Context& ctx, const std::string& name);
  absl::Status StopIncusContainer(const Context& ctx, const std::string& name);
  absl::Status RestartIncusContainer(const Context& ctx, const std::string& name);

  // nginx (nginx.cc). ReloadNginx tests the configuration first and never reloads after a
  // failed test.
  absl::Status TestNginxConfig(const Context& ctx);
  absl::Status ReloadNginx(const Context& ctx);
  absl::StatusOr<std::vector<NginxSiteInfo>> ListNginxSites(const Context& ctx);

 private:
  friend class SSHPool;
  SSHClient(Server server, ssh_session_struct* session, absl::Duration timeout)
      : server_(std::move(server)), session_(session), timeout_(timeout) {}

  absl::Status incusAction(const Context& ctx, const char* verb, const std::string& name);
  void closeLocked();

  const Server server_;
  std::mutex mu_;
  ssh_session_struct* session_;   // guarded by mu_; null once closed
  const absl::Duration timeout_;  // bound of blocking libssh calls (channel open, requests)
};

class SSHPool {
 public:
  // `timeout` bounds the TCP connect and the SSH handshake with authentication of a new
  // connection, together.
  explicit SSHPool(absl::Duration timeout, std::string knownHostsPath = DefaultKnownHostsPath());
  ~SSHPool();
  SSHPool(const SSHPool&) = delete;
  SSHPool& operator=(const SSHPool&) = delete;

  // The live client for server.ID, or a new connection made with the server's settings.
  // Errors: "read ssh key: …", "parse ssh key: …", "ssh dial host:port: …"; after a
  // failure the pool holds no client for the server.
  absl::StatusOr<std::shared_ptr<SSHClient>> Connect(const Server& server);
  // Closes and forgets the client of one server; unknown ids are ignored.
  void Disconnect(int64_t serverID);
  // Closes and forgets every client.
  void CloseAll();

  // How many servers have a client in the pool.
  size_t size();
  const std::string& knownHostsPath() const { return knownHosts_; }
  absl::Duration timeout() const { return timeout_; }

 private:
  absl::StatusOr<ssh_session_struct*> dial(const Server& server, const std::string& keyText);

  const absl::Duration timeout_;
  const std::string knownHosts_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<SSHClient>> clients_;  // guarded by mu_
};

std::unique_ptr<SSHPool> NewSSHPool(absl::Duration timeout,
                                    std::string knownHostsPath = DefaultKnownHostsPath());

}  // namespace trevik::infra
