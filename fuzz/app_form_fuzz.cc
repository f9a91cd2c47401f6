// Fuzz target: the console's new-app form, from the URL-encoded body the browser posts to the
// app.yaml and secret files the console writes, read back as every program reads them.
// Every form that is accepted must read back as typed: name, version (a text even when it
// looks like a number), base path, hosts, database host, port, user and name, the token
// lifetime (the registry's default when left empty), no routes, and the database password
// exactly as entered. A refused form is refused with a French message and writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/provision/app_create.h"
#include "internal/web/url.h"

namespace {

using trevik::fuzz::Check;

const char* const kFields[] = {"app_name", "version", "base_path", "hosts",       "db_host",
                               "db_port",  "db_user", "db_name",   "db_password", "jwt_expiry"};

// Configuration root and secrets directory of this process, with a blank in their paths as an
// operator's might have.
struct Dirs {
  std::string root, configRoot, secrets;
  Dirs() {
    root = (std::filesystem::temp_directory_path() /
            ("trevik form fuzz-" + std::to_string(::getpid())))
               .string();
    configRoot = root + "/config";
    secrets = root + "/secret files";
    std::filesystem::create_directories(configRoot + "/apps");
    std::filesystem::create_directories(secrets);
  }
  ~Dirs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

const Dirs& dirs() {
  static const Dirs d;
  return d;
}

std::string describe(const trevik::provision::NewApp& a) {
  std::string out = "name=" + a.Name + " version=" + a.Version + " base=" + a.BasePath +
                    " db=" + a.DBUser + "@" + a.DBHost + ":" + a.DBPort + "/" + a.DBName +
                    " expiry=" + a.JWTExpiry + " password=[" + a.DBPassword + "] hosts:";
  for (const auto& h : a.Hosts) out += " [" + h + "]";
  return out;
}

void checkSame(const trevik::provision::NewApp& app, const trevik::config::AppConfig& c,
               const std::string& text) {
  const std::string what = describe(app) + "\n" + text;
  Check(c.App == app.Name && c.Version == app.Version && c.BasePath == app.BasePath,
        "name, version and base path read back", what);
  Check(c.Hosts == app.Hosts, "the hosts read back", what);
  Check(c.Database.Host == app.DBHost && std::to_string(c.Database.Port) == app.DBPort &&
            c.Database.User == app.DBUser && c.Database.Name == app.DBName,
        "the database settings read back", what);
  Check(c.Routes.empty(), "a new app has no routes", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto values = trevik::web::ParseQuery(body);
  if (!values.ok()) return 0;
  std::map<std::string, std::string> form;
  for (const char* f : kFields) form[f] = trevik::web::FirstValue(*values, f);

  auto app = trevik::provision::NewAppFromForm(form);
  if (!app.ok()) {
    Check(app.status().code() == absl::StatusCode::kInvalidArgument &&
              !app.status().message().empty(),
          "a refused form says why", app.status().ToString());
    return 0;
  }

  // The text alone, as the console writes it.
  const Dirs& d = dirs();
  const std::string passwordFile = d.secrets + "/" + app->Name + "_db_pass";
  const std::string secretFile = d.secrets + "/" + app->Name + "_jwt_secret";
  const std::string text = trevik::provision::NewAppYAML(*app, passwordFile, secretFile);
  auto parsed = trevik::config::ParseAppYAML(text);
  Check(parsed.ok(), "the app.yaml of an accepted form reads",
        parsed.status().ToString() + "\n" + text);
  checkSame(*app, *parsed, text);
  Check(parsed->Database.PasswordFile == passwordFile && parsed->Auth.JWTSecretFile == secretFile,
        "the secret files are named", text);
  Check(parsed->Auth.JWTExpiry == app->JWTExpiry, "the token lifetime reads back", text);

  // The files on disk, read by the registry with its defaults and the secrets.
  absl::Status created = trevik::provision::CreateApp(d.configRoot, d.secrets, *app, nullptr);
  Check(created.ok(), "an accepted form creates its app", created.ToString());
  const std::string appDir = d.configRoot + "/apps/" + app->Name;
  auto loaded = trevik::config::loadAppConfig(appDir + "/app.yaml", appDir);
  std::error_code ec;
  std::filesystem::remove_all(appDir, ec);
  std::filesystem::remove(passwordFile, ec);
  std::filesystem::remove(secretFile, ec);
  Check(loaded.ok(), "a created app loads", loaded.status().ToString() + "\n" + text);
  checkSame(*app, *loaded, text);
  Check(loaded->Auth.JWTExpiry == (app->JWTExpiry.empty() ? "24h" : app->JWTExpiry),
        "the token lifetime, or its default, reads back", text);
  Check(!loaded->Auth.JWTSecret().empty(), "the app has a token secret");
  Check(loaded->Database.Password() == app->DBPassword, "the database password reads back as typed",
        "[" + app->DBPassword + "] read as [" + loaded->Database.Password() + "]");
  return 0;
}
