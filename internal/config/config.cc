#include "internal/config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/base/files.h"
#include "internal/base/status.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"

namespace trevik::config {
namespace {

std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return absl::StrCat("line ", m.line + 1, ": ");
}

absl::Status typeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  return absl::InvalidArgumentError(
      "yaml: " + where(n) + "cannot unmarshal " +
      (n.IsScalar() ? "!!str `" + n.Scalar() + "`" : std::string("value")) + " into " +
      std::string(key) + " of type " + std::string(want));
}

// A scalar written as text; null (or absent) leaves `out` unchanged.
absl::Status readText(const YAML::Node& parent, const char* key, std::string& out,
                      std::string_view path) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return absl::OkStatus();
  if (!n.IsScalar()) return typeError(n, std::string(path) + key, "string");
  out = n.Scalar();
  return absl::OkStatus();
}

// A plain YAML integer. A quoted "3306" is text, and therefore a type error.
absl::Status readInt(const YAML::Node& parent, const char* key, int& out, std::string_view path) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return absl::OkStatus();
  if (!n.IsScalar() || n.Tag() == "!") return typeError(n, std::string(path) + key, "int");
  long long v;
  const std::string& s = n.Scalar();
  std::string digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (absl::StartsWith(digits, "0x")) {
    base = 16;
    digits.erase(0, 2);
  } else if (absl::StartsWith(digits, "0o")) {
    base = 8;
    digits.erase(0, 2);
  }
  std::erase(digits, '_');
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [&](char c) {
        return base == 16 ? absl::ascii_isxdigit(c) : (c >= '0' && c <= (base == 8 ? '7' : '9'));
      })) {
    return typeError(n, std::string(path) + key, "int");
  }
  errno = 0;
  v = std::strtoll(digits.c_str(), nullptr, base);
  if (errno != 0 || v > INT32_MAX) return typeError(n, std::string(path) + key, "int");
  out = static_cast<int>(neg ? -v : v);
  return absl::OkStatus();
}

absl::Status readBool(const YAML::Node& parent, const char* key, std::optional<bool>& out,
                      std::string_view path) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return absl::OkStatus();
  bool v;
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) {
    return typeError(n, std::string(path) + key, "bool");
  }
  out = v;
  return absl::OkStatus();
}

absl::Status readTextList(const YAML::Node& parent, const char* key,
                          std::vector<std::string>& out) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return absl::OkStatus();
  if (!n.IsSequence()) return typeError(n, key, "[]string");
  for (const auto& e : n) {
    if (!e.IsScalar()) return typeError(e, key, "string");
    out.push_back(e.Scalar());
  }
  return absl::OkStatus();
}

absl::Status requireMap(const YAML::Node& n, std::string_view key) {
  if (!n.IsDefined() || n.IsNull() || n.IsMap()) return absl::OkStatus();
  return typeError(n, key, "mapping");
}

}  // namespace

std::string Database::DSN() const {
  return absl::StrCat(User, ":", password, "@tcp(", Host, ":", Port, ")/", Name,
                      "?parseTime=true&charset=utf8mb4");
}

absl::StatusOr<AppConfig> ParseAppYAML(const std::string& text) {
  AppConfig c;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return c;
    if (!root.IsMap()) return typeError(root, "app.yaml", "mapping");
    absl::Status s;
    if (!(s = readText(root, "app", c.App, "")).ok()) return s;
    if (!(s = readText(root, "version", c.Version, "")).ok()) return s;
    if (!(s = readText(root, "base_path", c.BasePath, "")).ok()) return s;
    if (!(s = readTextList(root, "hosts", c.Hosts)).ok()) return s;
    YAML::Node db = root["database"];
    if (!(s = requireMap(db, "database")).ok()) return s;
    if (db.IsMap()) {
      if (!(s = readText(db, "host", c.Database.Host, "database.")).ok()) return s;
      if (!(s = readInt(db, "port", c.Database.Port, "database.")).ok()) return s;
      if (!(s = readText(db, "user", c.Database.User, "database.")).ok()) return s;
      if (!(s = readText(db, "password_file", c.Database.PasswordFile, "database.")).ok()) return s;
      if (!(s = readText(db, "name", c.Database.Name, "database.")).ok()) return s;
    }
    YAML::Node auth = root["auth"];
    if (!(s = requireMap(auth, "auth")).ok()) return s;
    if (auth.IsMap()) {
      if (!(s = readText(auth, "jwt_secret_file", c.Auth.JWTSecretFile, "auth.")).ok()) return s;
      if (!(s = readText(auth, "jwt_expiry", c.Auth.JWTExpiry, "auth.")).ok()) return s;
    }
    YAML::Node routes = root["routes"];
    if (routes.IsDefined() && !routes.IsNull()) {
      if (!routes.IsSequence()) return typeError(routes, "routes", "[]Route");
      for (const auto& r : routes) {
        if (!r.IsMap()) return typeError(r, "routes", "Route");
        Route route;
        if (!(s = readText(r, "path", route.Path, "routes.")).ok()) return s;
        if (!(s = readText(r, "method", route.Method, "routes.")).ok()) return s;
        if (!(s = readText(r, "scenario", route.Scenario, "routes.")).ok()) return s;
        if (!(s = readBool(r, "auth", route.Auth, "routes.")).ok()) return s;
        c.Routes.push_back(std::move(route));
      }
    }
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("yaml: ", e.what()));
  }
  return c;
}

absl::StatusOr<std::string> ReadSecretFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  return std::string(absl::StripAsciiWhitespace(*text));
}

absl::StatusOr<AppConfig> loadAppConfig(const std::string& appYamlPath, const std::string& dir) {
  auto text = base::ReadFile(appYamlPath);
  if (!text.ok()) return text.status();
  auto c = ParseAppYAML(*text);
  if (!c.ok()) return c.status();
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
  if (c->Database.Port == 0) c->Database.Port = 3306;
  if (c->Auth.JWTExpiry.empty()) c->Auth.JWTExpiry = "24h";
  c->Queries = loadQueries(dir);
  c->Schema = loadSchema(dir);
  return c;
}

absl::Status Registry::Load() {
  std::unique_lock lock(mu_);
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
    auto shared = std::make_shared<const AppConfig>(std::move(*app));
    apps_[shared->App] = shared;
    for (const auto& host : shared->Hosts) byHost_[host] = shared;
  }
  return absl::OkStatus();
}

std::shared_ptr<const AppConfig> Registry::GetByApp(const std::string& app) const {
  std::shared_lock lock(mu_);
  auto it = apps_.find(app);
  return it == apps_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Apps() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(apps_.size());
  for (const auto& [k, v] : apps_) out.push_back(k);
  return out;
}

std::shared_ptr<Registry> NewRegistry(std::string root) {
  return std::make_shared<Registry>(std::move(root));
}

}  // namespace trevik::config
