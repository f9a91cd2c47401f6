#include "internal/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/base/files.h"
#include "internal/base/status.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"
#include "internal/config/yaml.h"

namespace trevik::config {
// Complete only for a config from loadAppConfig: after ParseAppYAML alone the password is empty
// and the port may still be 0.
std::string Database::DSN() const {
  return absl::StrCat(User, ":", password, "@tcp(", Host, ":", Port, ")/", Name,
                      "?parseTime=true&charset=utf8mb4");
}

absl::StatusOr<AppConfig> ParseAppYAML(const std::string& text) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  AppConfig c;
  YamlFields root(*doc, "app.yaml");
  root.Text("app", c.App);
  root.Text("version", c.Version);
  root.Text("base_path", c.BasePath);
  root.TextList("hosts", c.Hosts);
  YamlFields db = root.Mapping("database");
  db.Text("host", c.Database.Host);
  db.Int("port", c.Database.Port);
  db.Text("user", c.Database.User);
  db.Text("password_file", c.Database.PasswordFile);
  db.Text("name", c.Database.Name);
  YamlFields auth = root.Mapping("auth");
  auth.Text("jwt_secret_file", c.Auth.JWTSecretFile);
  auth.Text("jwt_expiry", c.Auth.JWTExpiry);
  if (const YamlValue* routes = root.Value("routes", YamlValue::Kind::Sequence, "[]Route")) {
    for (size_t i = 0; i < routes->Items.size(); ++i) {
      YamlFields fields = root.Entry(absl::StrCat("routes[", i, "]"), routes->Items[i]);
      Route route;
      fields.Text("path", route.Path);
      fields.Text("method", route.Method);
      fields.Text("scenario", route.Scenario);
      fields.Bool("auth", route.Auth);
      if (!fields.ok()) break;
      c.Routes.push_back(std::move(route));
    }
  }
  if (!root.ok()) return root.status();
  return c;
}

absl::StatusOr<std::string> ReadSecretFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  // Trimming keeps the newline that editors put at the end of a file from becoming part of the
  // secret.
  return std::string(absl::StripAsciiWhitespace(*text));
}

absl::StatusOr<AppConfig> loadAppConfig(const std::string& appYamlPath, const std::string& dir) {
  auto text = base::ReadFile(appYamlPath);
  if (!text.ok()) return text.status();
  auto c = ParseAppYAML(*text);
  if (!c.ok()) return c.status();
  // No path means no secret is read, and the password stays empty without an error.
  if (!c->Database.PasswordFile.empty()) {
    auto p = ReadSecretFile(c->Database.PasswordFile);
    if (!p.ok()) return base::Wrap(p.status(), "read db password file");
    c->Database.password = std::move(*p);
  }
  if (!c->Auth.JWTSecretFile.empty()) {
    auto p = ReadSecretFile(c->Auth.JWTSecretFile);
    if (!p.ok()) return base::Wrap(p.status(), "read jwt secret file");
    c->Auth.secret = std::move(*p);
  }
  // A port left out and a port written as 0 look the same here; both become 3306.
  if (c->Database.Port == 0) c->Database.Port = 3306;
  if (c->Auth.JWTExpiry.empty()) c->Auth.JWTExpiry = "24h";
  c->Queries = loadQueries(dir);
  c->Schema = loadSchema(dir);
  return c;
}

absl::Status Registry::scan(AppList& out) const {
  const std::string appsDir = root_ + "/apps";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(appsDir, ec);
  if (ec) {
    return absl::NotFoundError(absl::StrCat("read apps dir: open ", appsDir, ": ", ec.message()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return absl::InternalError(absl::StrCat("read apps dir: ", ec.message()));
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string dir = appsDir + "/" + name;
    struct stat st;
    // lstat: a symbolic link to an app directory is not followed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string yamlPath = dir + "/app.yaml";
    if (::stat(yamlPath.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto app = loadAppConfig(yamlPath, dir);
    if (!app.ok()) return base::Wrap(app.status(), "load " + name);
    out.push_back(std::make_shared<const AppConfig>(std::move(*app)));
  }
  return absl::OkStatus();
}

absl::Status Registry::Load() {
  AppList loaded;
  const absl::Status s = scan(loaded);
  // The apps read before a broken one are kept, as a Load adds and never removes.
  absl::MutexLock lock(&mu_);
  for (const auto& app : loaded) {
    apps_[app->App] = app;
    for (const auto& host : app->Hosts) byHost_[host] = app;
  }
  return s;
}

absl::Status Registry::Reload() {
  AppList loaded;
  if (absl::Status s = scan(loaded); !s.ok()) return s;
  std::map<std::string, std::shared_ptr<const AppConfig>> apps, byHost;
  for (const auto& app : loaded) {
    apps[app->App] = app;
    for (const auto& host : app->Hosts) byHost[host] = app;
  }
  // The old records leave with the locals, after the lock is released; holders keep theirs.
  absl::MutexLock lock(&mu_);
  apps_.swap(apps);
  byHost_.swap(byHost);
  return absl::OkStatus();
}

std::shared_ptr<const AppConfig> Registry::GetByApp(const std::string& app) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = apps_.find(app);
  return it == apps_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Apps() const {
  absl::ReaderMutexLock lock(&mu_);
  std::vector<std::string> out;
  out.reserve(apps_.size());
  for (const auto& [k, v] : apps_) out.push_back(k);
  return out;
}

std::shared_ptr<Registry> NewRegistry(std::string root) {
  return std::make_shared<Registry>(std::move(root));
}

}  // namespace trevik::config
