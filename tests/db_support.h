// Fixtures for the trevik-db process tests: an app database with its own account on the
// harness MariaDB, a configuration root naming it, the real trevik-db binary started on a
// socket with a stand-in logs service, and a TCP relay that can cut an app off its database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace trevik::testing {

using nlohmann::json;

// A database and an account that may use only it, dropped at the end.
class AppDatabase {
 public:
  // `tag` keeps names apart between tests; the process id between test binaries.
  explicit AppDatabase(const std::string& tag);
  ~AppDatabase();
  const std::string& name() const { return name_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  void Exec(const std::string& sql) const { MySQLExec(sql, name_); }

 private:
  std::string name_, user_, password_;
};

struct AppEntry {
  std::string App;
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0: the harness server's port
  std::string User;
  std::string Password;
  std::string Database;
};
AppEntry EntryFor(const std::string& app, const AppDatabase& db);

// trevik-db running on a socket of its own, with a configuration root holding `apps` and,
// unless `withLogs` is false, a stand-in logs service (with it false, the logs socket does not
// exist).
class DBService {
 public:
  // `extraArgs` go to the program after the usual options.
  DBService(std::vector<AppEntry> apps, bool withLogs = true,
            std::vector<std::string> extraArgs = {});
  ~DBService();
  const std::string& socket() const { return socket_; }
  StandIn* logs() { return logs_.get(); }
  Process& process() { return *proc_; }
  const std::string& configRoot() const { return configRoot_; }
  // The -logs-socket path given to the program (served by the stand-in when withLogs).
  const std::string& logsSocket() const { return logsSocket_; }

  // One exchange on a fresh connection, with the request's timeout_ms.
  Answer Call(const std::string& action, const json& params, int64_t timeoutMs = 5000) const;
  Answer Query(const std::string& app, const std::string& sql, json args = nullptr,
               int64_t timeoutMs = 5000) const;
  // Counts the lines of the program's output holding `text`.
  int CountOutput(const std::string& text) const;

 private:
  TempDir dir_;
  std::string socket_, configRoot_, logsSocket_;
  std::unique_ptr<StandIn> logs_;
  std::unique_ptr<Process> proc_;
};

// An outside service that accepts connections on a Unix socket and never reads or answers.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& socketPath);
  ~SilentPeer();
  int accepted();

 private:
  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> quit_{false};
  std::mutex mu_;  // guards held_
  std::vector<int> held_;
  std::thread acceptor_;
};

// A MariaDB server of the test's own, for tests that kill and restart it (the harness's server
// is shared by every test running at the same time). Started on a free loopback port with a
// fresh data directory; an account `trevik` (password `trevik-pass`) may do everything.
class PrivateMariaDB {
 public:
  PrivateMariaDB();
  ~PrivateMariaDB();
  int port() const { return port_; }
  bool running() { return server_ && server_->Running(); }
  // Runs SQL as root through the command-line client; fails the test on error.
  void Exec(const std::string& sql, const std::string& database = "") const;
  // Ends the server with SIGKILL (no shutdown of its own), and waits for it to be gone.
  void Kill();
  // Starts it again on the same data directory and port; waits until it answers.
  void Start();

 private:
  TempDir dir_;
  int port_ = 0;
  std::vector<std::string> args_;
  std::unique_ptr<Process> server_;
};

// Writes <root>/apps/<app>/app.yaml (and the password file) for each entry.
void WriteConfig(const std::string& root, const std::vector<AppEntry>& apps);

// Sends `body` (a full request document) on `conn` and reads one answer.

// A TCP relay on a loopback port in front of the harness MariaDB. Cut() closes every relayed
// connection and refuses new ones until Restore(); to the app it looks like the database
// going away and coming back. Freeze() stops forwarding bytes either way while connections
// stay open and new ones are accepted, until Thaw(): a database that stops answering (an
// endpoint that accepts TCP and never greets, for connections made meanwhile).
class Relay {
 public:
  Relay(std::string targetHost, int targetPort);
  ~Relay();
  int port() const { return port_; }
  void Cut();
  void Restore();
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // While frozen: relayed connections on which the app has sent bytes that wait unforwarded
  // (statements stuck on their way to the server).
  int stalled() const { return stalled_; }

 private:
  int openListener(int port);
  void acceptLoop();
  void pump(int client);

  std::string host_;
  int targetPort_;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> stalled_{0};
  std::mutex mu_;  // guards listenFd_, wantCut_, fds_ and threads_
  std::condition_variable changed_;
  int listenFd_ = -1;
  bool wantCut_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace trevik::testing
