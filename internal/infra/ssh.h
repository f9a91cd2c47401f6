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
// Thread-safety: SSHPool and SSHClient may be used from any number of threads. The pool lock
// guards only its maps and is never held while dialling, probing or closing a connection:
// Connect registers an attempt for the server, drops the lock, does the network work, and
// takes the lock again to store the outcome. Other Connect calls for the same server wait for
// that attempt and share its outcome; calls for other servers never wait for it. Each
// client's lock serialises its Exec, isAlive and Close (one command at a time on one
// connection), and is the only lock held across network I/O. The pool never holds its lock
// while taking a client's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/infra/incus.h"
#include "internal/infra/models.h"
#include "internal/infra/nginx.h"

struct ssh_session_struct;

namespace trevik::infra {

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
  absl::StatusOr<SSHResult> Exec(const base::Context& ctx, const std::string& command);
  // Exec, then "command failed (exit N): <stderr>" for a non-zero status; otherwise the
  // standard output without surrounding white space.
  absl::StatusOr<std::string> ExecSimple(const base::Context& ctx, const std::string& command);

  // Incus (incus.cc). The name is passed as one shell word, whatever it holds.
  absl::StatusOr<std::vector<IncusContainer>> ListIncusContainers(const base::Context& ctx);
  absl::Status StartIncusContainer(const base::Context& ctx, const std::string& name);
  absl::Status StopIncusContainer(const base::Context& ctx, const std::string& name);
  absl::Status RestartIncusContainer(const base::Context& ctx, const std::string& name);

  // nginx (nginx.cc). ReloadNginx tests the configuration first and never reloads after a
  // failed test.
  absl::Status TestNginxConfig(const base::Context& ctx);
  absl::Status ReloadNginx(const base::Context& ctx);
  absl::StatusOr<std::vector<NginxSiteInfo>> ListNginxSites(const base::Context& ctx);

 private:
  friend class SSHPool;
  SSHClient(Server server, ssh_session_struct* session, absl::Duration timeout)
      : server_(std::move(server)), timeout_(timeout), session_(session) {}

  absl::Status incusAction(const base::Context& ctx, const char* verb, const std::string& name);
  void closeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Server server_;
  const absl::Duration timeout_;  // bound of blocking libssh calls (channel open, requests)
  absl::Mutex mu_;
  ssh_session_struct* session_ ABSL_GUARDED_BY(mu_);  // null once closed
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
  // failure the pool holds no client for the server. A Disconnect or CloseAll that runs
  // while the connection is being made wins: the new connection is closed and Connect fails
  // with "ssh dial host:port: disconnected while connecting".
  absl::StatusOr<std::shared_ptr<SSHClient>> Connect(const Server& server);
  // Closes and forgets the client of one server; unknown ids are ignored. The close waits
  // for a command running on that client, but the pool is free again before it starts.
  void Disconnect(int64_t serverID);
  // Closes and forgets every client.
  void CloseAll();

  // How many servers have a client in the pool.
  size_t size();
  const std::string& knownHostsPath() const { return knownHosts_; }
  absl::Duration timeout() const { return timeout_; }

 private:
  // One Connect in progress for a server; later callers for that server wait for its
  // outcome instead of dialling too.
  struct Attempt;
  using ClientOr = absl::StatusOr<std::shared_ptr<SSHClient>>;

  // Probes `pooled` (when there is one) and dials a new connection when it is dead or
  // missing. Called with no lock held.
  ClientOr establish(const Server& server, std::shared_ptr<SSHClient> pooled);
  absl::StatusOr<ssh_session_struct*> dial(const Server& server, const std::string& keyText);

  const absl::Duration timeout_;
  const std::string knownHosts_;
  absl::Mutex mu_;
  std::map<int64_t, std::shared_ptr<SSHClient>> clients_ ABSL_GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<Attempt>> attempts_ ABSL_GUARDED_BY(mu_);
};

std::unique_ptr<SSHPool> NewSSHPool(absl::Duration timeout,
                                    std::string knownHostsPath = DefaultKnownHostsPath());

}  // namespace trevik::infra
