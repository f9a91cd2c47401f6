// Test support for the console: a real trevik-admin started on a free port with its own
// secrets directory, configuration root and inventory file, and a small HTTP/1.1 client that
// connects from a chosen loopback source address (127.0.0.N), so tests can play several
// clients and proxies.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace trevik::testing {

struct HttpResponse {
  int Status = 0;
  std::multimap<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
  std::string Raw;  // status line and headers as received

  // The first value of a header, "" when absent (name in any case).
  std::string Header(const std::string& name) const;
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string Target = "/admin/";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string From = "127.0.0.1";  // local source address
};

// One exchange on a fresh connection (Connection: close). Fails with the socket error, or
// after `limit` without a complete answer.
absl::StatusOr<HttpResponse> HttpDo(int port, const HttpRequest& req,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// A connected TCP socket from `from` to the console, for raw and slow-client tests; a
// `receiveBuffer` above 0 is set before connecting (a small window for clients that never read).
int ConnectFrom(const std::string& from, int port, int receiveBuffer = 0);

// A user of the test console's admin_users.yaml.
struct ConsoleUser {
  std::string Username;
  std::string Password;
  std::string Role = "super_admin";
  // Defaults for all the rest, so that a user is written {name, password[, role, apps]}.
  std::vector<std::string> Apps = {};
  std::vector<std::string> Permissions = {};
  bool TwoFAEnabled = false;
  std::string TwoFASecret = {};
};

struct ConsoleOptions {
  std::vector<ConsoleUser> Users = {
      {"alice", "alice-password-1", "super_admin", {}, {}, false, ""},
      {"bob", "bob-password-1", "app_admin", {"shop"}, {"schema:read"}, false, ""}};
  int64_t MaxAge = 3600;
  int64_t LoginMax = 5;
  int64_t LoginWindow = 60;
  bool TwoFAEnabled = false;
  std::vector<std::string> RequiredRoles;
  std::string TrustedProxies;  // empty: the program's default
  std::string DBSocket, LogsSocket, CronSocket;
  // app id -> app.yaml body (secret files are written beside and referenced as
  // ${SECRETS}/<app>_db_pass, ${SECRETS}/<app>_jwt_secret).
  std::map<std::string, std::string> Apps;
  // More files below the configuration root (path -> content): schema.yaml, queries, cron.yaml.
  std::map<std::string, std::string> Files;
  std::vector<std::string> ExtraArgs;
  std::vector<std::string> ExtraEnv;  // NAME=value set for the program only
};

// For tests that watch the console's resident memory: the sanitizer's quarantine of freed
// blocks (up to 256 MB) would hide both what it frees and what it keeps.
inline constexpr char kSmallQuarantine[] =
    "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

// A running trevik-admin. The constructor waits for "trevik-admin started" and fails the test
// when it does not come.
class Console {
 public:
  explicit Console(ConsoleOptions opts = {});
  ~Console();

  int port() const { return port_; }
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  const std::string& secret() const { return secret_; }

  // Stops the program (SIGTERM) and starts it again on the same files, on a new port.
  void Restart();

  HttpResponse Do(const HttpRequest& req);
  HttpResponse Get(const std::string& target, const std::string& cookie = "",
                   const std::string& from = "127.0.0.1");
  HttpResponse PostForm(const std::string& target, const std::string& body,
                        const std::string& cookie = "", const std::string& from = "127.0.0.1",
                        std::vector<std::pair<std::string, std::string>> headers = {});

  // Signs in through the form; the "name=value" session cookie, "" when refused.
  std::string Login(const std::string& username, const std::string& password,
                    const std::string& from = "127.0.0.1");
  // The CSRF token of a signed-in session, read from a page that carries it (the layout's
  // logout form).
  std::string CSRFToken(const std::string& cookie);

 private:
  TempDir dir_;
  std::string secret_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;

  void start();
};

// A form body: each name=value pair, values percent-encoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The app creation form's body for an app `name` (base path /<name>, host <name>.example.com,
// database <name>_db on 127.0.0.1:3306 as <name>_user), sent with the session's CSRF token.
std::string NewAppForm(const std::string& name, const std::string& csrf);

// The value of a hidden (or any) input named `name` in a page, "" when none.
std::string InputValue(const std::string& html, const std::string& name);

// "name=value" of the first Set-Cookie header, "" when none.
std::string CookiePair(const HttpResponse& res);

}  // namespace trevik::testing
