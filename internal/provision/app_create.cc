#include "internal/provision/app_create.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "internal/base/atomic_file.h"
#include "internal/base/status.h"
#include "internal/config/yaml.h"
#include "internal/protocol/message.h"
#include "internal/provision/app_names.h"
#include "internal/provision/write_file.h"

namespace trevik::provision {
namespace {

constexpr char kAlreadyExists[] = "Application déjà existante";

absl::Status invalid(std::string_view text) {
  return absl::InvalidArgumentError(std::string(text));
}

std::string field(const std::map<std::string, std::string>& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? "" : it->second;
}

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool hasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// A TCP port as the registry reads it back: 1 to 65535, decimal, without a leading zero.
bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

// Removes, newest first, what one CreateApp call created, if the call does not complete.
class Undo {
 public:
  ~Undo() {
    if (done_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->second) {
        ::rmdir(it->first.c_str());
      } else {
        ::unlink(it->first.c_str());
      }
    }
  }
  void Dir(std::string path) { steps_.emplace_back(std::move(path), true); }
  void File(std::string path) { steps_.emplace_back(std::move(path), false); }
  void Keep() { done_ = true; }

 private:
  std::vector<std::pair<std::string, bool>> steps_;  // path, is a directory
  bool done_ = false;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates the parents of `dir` that are missing, then `dir` itself, which must not exist yet.
absl::Status claimDirectory(const std::string& dir, Undo& undo) {
  std::filesystem::path target(dir);
  std::filesystem::path prefix;
  for (auto it = target.begin(); it != target.end(); ++it) {
    prefix /= *it;
    const bool last = std::next(it) == target.end();
    const std::string p = prefix.string();
    if (p.empty() || p == "/") continue;
    if (::mkdir(p.c_str(), 0755) == 0) {
      undo.Dir(p);
      // The mode is described, not left to the umask.
      ::chmod(p.c_str(), 0755);
      continue;
    }
    const int err = errno;
    if (err == EEXIST && last) return absl::AlreadyExistsError(kAlreadyExists);
    struct stat st;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::ErrnoStatus(err == EEXIST ? ENOTDIR : err, "mkdir " + p);
  }
  return absl::OkStatus();
}

// One value as the YAML writer puts it: plain when it reads back as the same text, quoted with
// escapes otherwise. Line breaks and other control characters are refused before, so it is
// always one line.
std::string yamlScalar(const std::string& value) {
  std::string out = config::EmitYaml(config::YamlValue::Text(value));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

absl::StatusOr<std::string> newTokenSecret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return absl::InternalError("random source failed");
  }
  unsigned char text[45];
  const int n = EVP_EncodeBlock(text, raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

}  // namespace

absl::StatusOr<NewApp> NewAppFromForm(const std::map<std::string, std::string>& form) {
  NewApp app;
  app.Name = trimmed(field(form, "app_name"));
  app.Version = trimmed(field(form, "version"));
  app.BasePath = trimmed(field(form, "base_path"));
  const std::string hosts = trimmed(field(form, "hosts"));
  app.DBHost = trimmed(field(form, "db_host"));
  app.DBPort = trimmed(field(form, "db_port"));
  app.DBUser = trimmed(field(form, "db_user"));
  app.DBName = trimmed(field(form, "db_name"));
  app.JWTExpiry = trimmed(field(form, "jwt_expiry"));
  app.DBPassword = field(form, "db_password");
  if (app.Name.empty() || app.BasePath.empty() || hosts.empty()) {
    return invalid("Champs obligatoires manquants");
  }
  for (absl::string_view line : absl::StrSplit(hosts, '\n')) {
    std::string host(absl::StripAsciiWhitespace(line));
    if (!host.empty()) app.Hosts.push_back(std::move(host));
  }
  if (absl::Status s = ValidateNewApp(app); !s.ok()) return s;
  return app;
}

absl::Status ValidateNewApp(const NewApp& app) {
  if (app.Name.empty() || app.BasePath.empty() || app.Hosts.empty()) {
    return invalid("Champs obligatoires manquants");
  }
  // The name becomes a directory and part of file names: checked before anything else.
  if (!IsAppName(app.Name)) {
    return invalid(
        "Nom d'application invalide : une lettre minuscule suivie de lettres minuscules, "
        "chiffres ou underscores");
  }
  // A longer name could only fail once the files are written (kMaxAppName).
  if (app.Name.size() > kMaxAppName) {
    return invalid(
        absl::StrCat("Nom d'application trop long : ", kMaxAppName, " caractères au plus"));
  }
  // /admin/apps/new is the creation form, so an app of that name could never be shown.
  if (app.Name == "new") return invalid("Nom d'application réservé : new");
  if (app.DBHost.empty() || app.DBPort.empty() || app.DBUser.empty() || app.DBName.empty() ||
      app.DBPassword.empty()) {
    return invalid("Configuration base de données incomplète");
  }
  const std::vector<std::pair<const char*, const std::string*>> values = {
      {"version", &app.Version},     {"base_path", &app.BasePath}, {"db_host", &app.DBHost},
      {"db_port", &app.DBPort},      {"db_user", &app.DBUser},     {"db_name", &app.DBName},
      {"jwt_expiry", &app.JWTExpiry}};
  auto check = [](const char* name, const std::string& v) -> absl::Status {
    if (hasLineBreak(v)) {
      return invalid(absl::StrCat("Retour à la ligne interdit dans le champ ", name));
    }
    if (hasControl(v) || !protocol::IsValidUTF8(v)) {
      return invalid(absl::StrCat("Caractères invalides dans le champ ", name));
    }
    return absl::OkStatus();
  };
  for (const auto& [name, v] : values) {
    if (absl::Status s = check(name, *v); !s.ok()) return s;
  }
  for (const auto& host : app.Hosts) {
    if (absl::Status s = check("hosts", host); !s.ok()) return s;
  }
  // Secret files are trimmed when read, so a password with blanks around it would be read as
  // another password than the one typed: refuse it rather than store what cannot work.
  if (absl::StripAsciiWhitespace(app.DBPassword).size() != app.DBPassword.size()) {
    return invalid("Le mot de passe ne peut ni commencer ni finir par un espace");
  }
  if (!isPort(app.DBPort)) {
    return invalid("Port de base de données invalide : un nombre entre 1 et 65535");
  }
  if (!app.JWTExpiry.empty()) {
    bool known = false;
    for (const char* l : kTokenLifetimes) known = known || app.JWTExpiry == l;
    if (!known) return invalid("Durée de validité du jeton invalide");
  }
  return absl::OkStatus();
}

std::string NewAppYAML(const NewApp& app, const std::string& passwordFile,
                       const std::string& secretFile) {
  // The version is always quoted, so "1.0" stays a text; the name is quoted when YAML would read
  // it as something else (an app may be called "null"); an empty token lifetime leaves the key
  // without a value, which the registry reads as its default.
  const std::string version = config::QuoteYamlText(app.Version);
  std::string out =
      absl::StrCat("# Application ", app.Name, "\n", "# Générée automatiquement par trevik-admin\n",
                   "\n", "app: ", yamlScalar(app.Name), "\n", "version: ", version, "\n",
                   "base_path: ", yamlScalar(app.BasePath), "\n", "\n", "hosts:\n");
  for (const auto& h : app.Hosts) absl::StrAppend(&out, "  - ", yamlScalar(h), "\n");
  absl::StrAppend(&out, "\n", "database:\n", "  host: ", yamlScalar(app.DBHost), "\n",
                  "  port: ", app.DBPort, "\n", "  user: ", yamlScalar(app.DBUser), "\n",
                  "  password_file: ", yamlScalar(passwordFile), "\n",
                  "  name: ", yamlScalar(app.DBName), "\n", "\n", "auth:\n",
                  "  jwt_secret_file: ", yamlScalar(secretFile), "\n",
                  "  jwt_expiry: ", app.JWTExpiry.empty() ? "" : yamlScalar(app.JWTExpiry), "\n",
                  "\n", "logs:\n", "  retention_days: 30\n", "\n", "routes: []\n");
  return out;
}

absl::Status CreateApp(const std::string& configRoot, const std::string& secretsDir,
                       const NewApp& app, const config::Registry* registry) {
  if (absl::Status s = ValidateNewApp(app); !s.ok()) return s;
  const std::string appDir = configRoot + "/apps/" + app.Name;
  const std::string passwordFile = secretsDir + "/" + app.Name + "_db_pass";
  const std::string secretFile = secretsDir + "/" + app.Name + "_jwt_secret";
  // Refused before anything is written; the claim and the hard links below close the window
  // between this look and the writes.
  if ((registry != nullptr && registry->GetByApp(app.Name) != nullptr) || exists(appDir) ||
      exists(passwordFile) || exists(secretFile)) {
    return absl::AlreadyExistsError(kAlreadyExists);
  }
  Undo undo;
  if (absl::Status s = claimDirectory(appDir, undo); !s.ok()) {
    return s.code() == absl::StatusCode::kAlreadyExists ? s : base::Wrap(s, "mkdir app");
  }
  auto secret = newTokenSecret();
  if (!secret.ok()) return base::Wrap(secret.status(), "generate jwt secret");
  if (absl::Status s = CreateFileExclusive(passwordFile, app.DBPassword, 0600); !s.ok()) {
    return s.code() == absl::StatusCode::kAlreadyExists ? absl::AlreadyExistsError(kAlreadyExists)
                                                        : base::Wrap(s, "write db password");
  }
  undo.File(passwordFile);
  if (absl::Status s = CreateFileExclusive(secretFile, *secret, 0600); !s.ok()) {
    return s.code() == absl::StatusCode::kAlreadyExists ? absl::AlreadyExistsError(kAlreadyExists)
                                                        : base::Wrap(s, "write jwt secret");
  }
  undo.File(secretFile);
  const std::string yamlPath = appDir + "/app.yaml";
  if (absl::Status s =
          base::WriteFileAtomic(yamlPath, NewAppYAML(app, passwordFile, secretFile), 0644);
      !s.ok()) {
    return base::Wrap(s, "write app.yaml");
  }
  undo.Keep();
  return absl::OkStatus();
}

}  // namespace trevik::provision
