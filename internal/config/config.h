// The registry of tenant apps: every <config>/apps/<dir>/app.yaml with its secret files, and
// the named queries and schema found beside it. Each program builds one Registry at start-up.
//
// Thread-safety: Load and Reload read the files with no lock held and take the registry's
// lock only to put what they read in place, all of it in one step; GetByApp and Apps take the
// lock shared and may run from any number of threads, also during a Load. Two Loads or Reloads
// at once are not ordered against each other: a caller that needs an order (the console's
// app creation against its SIGHUP re-read) serialises them itself. An AppConfig
// is never changed once loaded, so holders read it without a lock; a later Load replaces the
// map entry with a fresh record and leaves the old one valid for whoever still holds it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace trevik::config {

class Queries;
class Schema;

struct Database {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string PasswordFile;
  std::string Name;
  std::string password;  // read from PasswordFile, trimmed; never written back

  // "user:password@tcp(host:port)/name?parseTime=true&charset=utf8mb4", unescaped. It holds the
  // password: never log it.
  std::string DSN() const;
  const std::string& Password() const { return password; }
};

struct Auth {
  std::string JWTSecretFile;
  std::string JWTExpiry;
  std::string secret;  // read from JWTSecretFile, trimmed

  const std::string& JWTSecret() const { return secret; }
};

struct Route {
  std::string Path;
  std::string Method;
  std::string Scenario;
  std::optional<bool> Auth;  // not stated, true or false
};

struct AppConfig {
  std::string App;
  std::string Version;
  std::string BasePath;
  std::vector<std::string> Hosts;
  config::Database Database;
  config::Auth Auth;
  std::vector<Route> Routes;
  // Attached at load from queries/*.yaml and schema.yaml; null when there are none.
  std::shared_ptr<const config::Queries> Queries;
  std::shared_ptr<const config::Schema> Schema;
};

// Parses one app.yaml text (no secrets read, no defaults applied). Exposed for the console,
// which rewrites app.yaml, and for tests.
absl::StatusOr<AppConfig> ParseAppYAML(const std::string& text);

// Reads <dir>/app.yaml with its secret files, applies the defaults and attaches the named
// queries and the schema of <dir>. Errors are the file system's, the YAML reader's,
// "read db password file: ..." or "read jwt secret file: ...".
absl::StatusOr<AppConfig> loadAppConfig(const std::string& appYamlPath, const std::string& dir);

// Reads a secret file and trims surrounding white space.
absl::StatusOr<std::string> ReadSecretFile(const std::string& path);

class Registry {
 public:
  explicit Registry(std::string root) : root_(std::move(root)) {}

  // Scans <root>/apps in name order, adding or replacing apps; never removes one. Fails with
  // "read apps dir: ..." or "load <dir>: ..."; apps loaded before a broken one stay.
  absl::Status Load();
  // Reads the configuration root afresh, with no lock held while reading, and only when every
  // app loaded replaces the registry's content whole: apps gone from disk are gone from the
  // registry too. On failure (Load's errors) the registry stays exactly as it was.
  absl::Status Reload();
  // Null when the app is unknown.
  std::shared_ptr<const AppConfig> GetByApp(const std::string& app) const;
  // The app identifiers, sorted.
  std::vector<std::string> Apps() const;
  const std::string& root() const { return root_; }

 private:
  using AppList = std::vector<std::shared_ptr<const AppConfig>>;
  // Reads the apps of <root>/apps in name order into `out`, up to the first that fails to load.
  absl::Status scan(AppList& out) const;

  const std::string root_;
  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<const AppConfig>> apps_ ABSL_GUARDED_BY(mu_);
  // Which app each host belongs to, recorded by every load. Nothing here looks it up: the
  // gateway that serves the hosts is outside this system.
  std::map<std::string, std::shared_ptr<const AppConfig>> byHost_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry(std::string root);

}  // namespace trevik::config
