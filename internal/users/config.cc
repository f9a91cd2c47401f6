#include "internal/users/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "internal/base/atomic_file.h"
#include "internal/base/files.h"
#include "internal/base/status.h"
#include "internal/base/time_format.h"
#include "internal/config/yaml.h"
#include "internal/protocol/utf8.h"

namespace trevik::users {

bool TwoFAConfig::IsRequiredRole(std::string_view role) const {
  return std::find(RequiredRoles.begin(), RequiredRoles.end(), role) != RequiredRoles.end();
}

bool AdminUser::NeedsTwoFA(const TwoFAConfig& cfg) const {
  if (!cfg.Enabled) return false;
  return HasSecondFactor() || TwoFARequired || cfg.IsRequiredRole(Role);
}

const auth::Passkey* AdminUser::FindPasskey(std::string_view credentialID) const {
  for (const auth::Passkey& k : Passkeys) {
    if (k.CredentialID == credentialID) return &k;
  }
  return nullptr;
}

auth::Passkey* AdminUser::FindPasskey(std::string_view credentialID) {
  return const_cast<auth::Passkey*>(std::as_const(*this).FindPasskey(credentialID));
}

bool AdminUser::TwoFAMandatory(const TwoFAConfig& cfg) const {
  return cfg.Enabled && (TwoFARequired || cfg.IsRequiredRole(Role));
}

namespace {

template <typename Users>
auto findUser(Users& users, std::string_view want, std::string AdminUser::*field)
    -> decltype(&users[0]) {
  for (auto& u : users) {
    if (u.*field == want) return &u;
  }
  return nullptr;
}

}  // namespace

AdminUser* AdminConfig::GetUser(std::string_view username) {
  return findUser(Users, username, &AdminUser::Username);
}
const AdminUser* AdminConfig::GetUser(std::string_view username) const {
  return findUser(Users, username, &AdminUser::Username);
}
AdminUser* AdminConfig::GetUserByEmail(std::string_view email) {
  return findUser(Users, email, &AdminUser::Email);
}
const AdminUser* AdminConfig::GetUserByEmail(std::string_view email) const {
  return findUser(Users, email, &AdminUser::Email);
}

// --- reading ---

namespace {

// The writer (yaml-cpp's emitter) replaces bytes that are not UTF-8 by U+FFFD, so such a
// file would come back changed from the first save (a password hash or a name altered without
// a word): it is refused when read instead, naming the line.
absl::Status checkUTF8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    const size_t len = protocol::UTF8SequenceLength(s, text.size(), i);
    if (len == 0) {
      return absl::InvalidArgumentError(absl::StrCat("yaml: line ", line, ": invalid UTF-8"));
    }
    line += s[i] == '\n';
    i += len;
  }
  return absl::OkStatus();
}

// A binary member of a passkey entry: URL-safe base64 without fill, not empty.
void readBase64URL(config::YamlFields& f, std::string_view key, std::string& out) {
  std::string text;
  f.Text(key, text);
  if (!f.ok()) return;
  if (text.empty() || text.find('=') != std::string::npos ||
      !absl::WebSafeBase64Unescape(base::ASV(text), &out) || out.empty()) {
    f.Fail(absl::InvalidArgumentError(
        absl::StrCat(f.PathOf(key), ": not URL-safe base64 without fill: \"", text, "\"")));
  }
}

// An RFC 3339 instant; `required` refuses an absent one.
void readInstant(config::YamlFields& f, std::string_view key, std::optional<absl::Time>& out,
                 bool required) {
  std::string text;
  f.Text(key, text);
  if (!f.ok()) return;
  if (text.empty()) {
    if (required) f.Fail(absl::InvalidArgumentError(absl::StrCat(f.PathOf(key), ": missing")));
    return;
  }
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) {
    f.Fail(absl::InvalidArgumentError(
        absl::StrCat(f.PathOf(key), ": not an RFC 3339 time: \"", text, "\"")));
    return;
  }
  out = t;
}

// The user's passkeys. Every member is checked here, so that a hand-edited entry that could
// never verify a sign-in stops the console at start-up, naming the entry, instead of failing
// at the first sign-in.
void readPasskeys(config::YamlFields& user, AdminUser& u) {
  const config::YamlValue* list =
      user.Value("passkeys", config::YamlValue::Kind::Sequence, "[]Passkey");
  if (list == nullptr) return;
  for (size_t i = 0; i < list->Items.size() && user.ok(); i++) {
    config::YamlFields f = user.Entry(absl::StrCat("passkeys[", i, "]"), list->Items[i]);
    auth::Passkey k;
    readBase64URL(f, "credential_id", k.CredentialID);
    readBase64URL(f, "public_key", k.PublicKey);
    int64_t count = 0;
    f.Int("sign_count", count);
    if (f.ok() && (count < 0 || count > UINT32_MAX)) {
      f.Fail(absl::InvalidArgumentError(
          absl::StrCat(f.PathOf("sign_count"), ": out of range: ", count)));
    }
    k.SignCount = static_cast<uint32_t>(count);
    f.Text("name", k.Name);
    std::optional<absl::Time> created;
    readInstant(f, "created_at", created, true);
    if (created) k.CreatedAt = *created;
    readInstant(f, "last_used_at", k.LastUsedAt, false);
    if (f.ok() && u.FindPasskey(k.CredentialID) != nullptr) {
      f.Fail(
          absl::InvalidArgumentError(absl::StrCat(f.PathOf("credential_id"), ": enrolled twice")));
    }
    u.Passkeys.push_back(std::move(k));
  }
}

absl::Status parseAdminConfig(const std::string& text, AdminConfig& cfg) {
  if (absl::Status s = checkUTF8(text); !s.ok()) return s;
  absl::StatusOr<config::YamlValue> doc = config::YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  config::YamlFields root(*doc, "admin_users.yaml");
  config::YamlFields session = root.Mapping("session");
  session.Text("secret_file", cfg.Session.SecretFile);
  session.Int("max_age", cfg.Session.MaxAge);
  session.Text("cookie_name", cfg.Session.CookieName);
  config::YamlFields limit = root.Mapping("rate_limit");
  limit.Int("login_max", cfg.RateLimit.LoginMax);
  limit.Int("login_window", cfg.RateLimit.LoginWindow);
  config::YamlFields twoFA = root.Mapping("two_fa");
  twoFA.Bool("enabled", cfg.TwoFA.Enabled);
  twoFA.Text("issuer_name", cfg.TwoFA.IssuerName);
  twoFA.TextList("required_roles", cfg.TwoFA.RequiredRoles);
  if (const config::YamlValue* users =
          root.Value("users", config::YamlValue::Kind::Sequence, "[]AdminUser")) {
    for (size_t i = 0; i < users->Items.size() && root.ok(); i++) {
      config::YamlFields f = root.Entry(absl::StrCat("users[", i, "]"), users->Items[i]);
      AdminUser u;
      f.Text("username", u.Username);
      f.Text("password_hash", u.PasswordHash);
      f.Text("role", u.Role);
      f.Text("email", u.Email);
      f.TextList("apps", u.Apps);
      f.TextList("permissions", u.Permissions);
      f.Bool("two_fa_enabled", u.TwoFAEnabled);
      f.Text("two_fa_secret", u.TwoFASecret);
      f.TextList("backup_codes", u.BackupCodes);
      f.Int("two_fa_last_step", u.TwoFALastStep);
      f.Bool("must_change_password", u.MustChangePassword);
      f.Bool("two_fa_required", u.TwoFARequired);
      readPasskeys(f, u);
      cfg.Users.push_back(std::move(u));
    }
  }
  return root.status();
}

// Zero means "not set" and takes the default; a negative value would silently switch a
// protection off (a negative window) or lock everybody out (a negative maximum), so it is an
// error instead of being taken as written.
absl::Status checkNotNegative(int64_t v, absl::string_view key) {
  if (v >= 0) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("invalid admin config: ", key, " must not be negative (got ", v, ")"));
}

}  // namespace

absl::StatusOr<AdminConfig> LoadAdminConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Wrap(text.status(), "read admin config");

  // Zero values are the "absent" marker while parsing, so start from them and apply the
  // defaults afterwards.
  AdminConfig cfg;
  cfg.Session.MaxAge = 0;
  cfg.Session.CookieName.clear();
  cfg.RateLimit = {0, 0};
  cfg.TwoFA.IssuerName.clear();
  if (auto s = parseAdminConfig(*text, cfg); !s.ok()) return base::Wrap(s, "parse admin config");

  for (auto s : {checkNotNegative(cfg.Session.MaxAge, "session.max_age"),
                 checkNotNegative(cfg.RateLimit.LoginMax, "rate_limit.login_max"),
                 checkNotNegative(cfg.RateLimit.LoginWindow, "rate_limit.login_window")}) {
    if (!s.ok()) return s;
  }
  const AdminConfig defaults;
  if (cfg.Session.MaxAge == 0) cfg.Session.MaxAge = defaults.Session.MaxAge;
  if (cfg.Session.CookieName.empty()) cfg.Session.CookieName = defaults.Session.CookieName;
  if (cfg.RateLimit.LoginMax == 0) cfg.RateLimit.LoginMax = defaults.RateLimit.LoginMax;
  if (cfg.RateLimit.LoginWindow == 0) cfg.RateLimit.LoginWindow = defaults.RateLimit.LoginWindow;
  if (cfg.TwoFA.IssuerName.empty()) cfg.TwoFA.IssuerName = defaults.TwoFA.IssuerName;

  if (!cfg.Session.SecretFile.empty()) {
    auto secret = base::ReadFile(cfg.Session.SecretFile);
    if (!secret.ok()) return base::Wrap(secret.status(), "read session secret");
    cfg.Session.Secret = std::string(absl::StripAsciiWhitespace(*secret));
  }
  if (cfg.Users.empty()) return absl::FailedPreconditionError("no users defined");
  if (cfg.Session.Secret.empty())
    return absl::FailedPreconditionError("session secret is required");
  return cfg;
}

// --- writing ---

namespace {

void emitQuoted(YAML::Emitter& out, const std::string& v) {
  if (config::HasYaml11LineBreak(v)) {
    out << YAML::EscapeNonAscii << YAML::DoubleQuoted << v << YAML::EmitNonAscii;
  } else {
    out << YAML::DoubleQuoted << v;
  }
}

void emitTextList(YAML::Emitter& out, const char* key, const std::vector<std::string>& list) {
  out << YAML::Key << key << YAML::Value;
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& v : list) emitQuoted(out, v);
  out << YAML::EndSeq;
}

// Every text is written double-quoted: a username such as "true", "null" or "123" then reads
// back as the same text.
// The emitter escapes NEL but writes LS and PS as they are, which a YAML 1.1 reader would
// fold inside quotes: a text holding one is written with every non-ASCII character escaped.
void emitText(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value;
  emitQuoted(out, v);
}

std::string base64URL(const std::string& bytes) {
  return absl::WebSafeBase64Escape(base::ASV(bytes));
}

std::string instant(absl::Time t) { return base::FormatRFC3339(t, absl::UTCTimeZone()); }

void emitPasskeys(YAML::Emitter& out, const std::vector<auth::Passkey>& keys) {
  out << YAML::Key << "passkeys" << YAML::Value << YAML::BeginSeq;
  for (const auth::Passkey& k : keys) {
    out << YAML::BeginMap;
    emitText(out, "credential_id", base64URL(k.CredentialID));
    emitText(out, "public_key", base64URL(k.PublicKey));
    out << YAML::Key << "sign_count" << YAML::Value << static_cast<int64_t>(k.SignCount);
    emitText(out, "name", k.Name);
    emitText(out, "created_at", instant(k.CreatedAt));
    if (k.LastUsedAt) emitText(out, "last_used_at", instant(*k.LastUsedAt));
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

}  // namespace

// Written with yaml-cpp's emitter rather than config::EmitYaml: this file's keys keep the order
// of the records (session, rate_limit, two_fa, users; username before password_hash), which an
// operator editing it by hand expects, where EmitYaml sorts them.
absl::StatusOr<std::string> MarshalAdminConfig(const AdminConfig& cfg) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  out << YAML::Key << "session" << YAML::Value << YAML::BeginMap;
  emitText(out, "secret_file", cfg.Session.SecretFile);
  out << YAML::Key << "max_age" << YAML::Value << cfg.Session.MaxAge;
  emitText(out, "cookie_name", cfg.Session.CookieName);
  out << YAML::EndMap;

  out << YAML::Key << "rate_limit" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "login_max" << YAML::Value << cfg.RateLimit.LoginMax;
  out << YAML::Key << "login_window" << YAML::Value << cfg.RateLimit.LoginWindow;
  out << YAML::EndMap;

  out << YAML::Key << "two_fa" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << cfg.TwoFA.Enabled;
  emitText(out, "issuer_name", cfg.TwoFA.IssuerName);
  emitTextList(out, "required_roles", cfg.TwoFA.RequiredRoles);
  out << YAML::EndMap;

  out << YAML::Key << "users" << YAML::Value;
  if (cfg.Users.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const auto& u : cfg.Users) {
      out << YAML::BeginMap;
      emitText(out, "username", u.Username);
      emitText(out, "password_hash", u.PasswordHash);
      emitText(out, "role", u.Role);
      emitText(out, "email", u.Email);
      if (!u.Apps.empty()) emitTextList(out, "apps", u.Apps);
      if (!u.Permissions.empty()) emitTextList(out, "permissions", u.Permissions);
      if (u.TwoFAEnabled) out << YAML::Key << "two_fa_enabled" << YAML::Value << true;
      if (!u.TwoFASecret.empty()) emitText(out, "two_fa_secret", u.TwoFASecret);
      if (!u.BackupCodes.empty()) emitTextList(out, "backup_codes", u.BackupCodes);
      if (u.TwoFALastStep != 0) {
        out << YAML::Key << "two_fa_last_step" << YAML::Value << u.TwoFALastStep;
      }
      if (!u.Passkeys.empty()) emitPasskeys(out, u.Passkeys);
      if (u.MustChangePassword) out << YAML::Key << "must_change_password" << YAML::Value << true;
      if (u.TwoFARequired) out << YAML::Key << "two_fa_required" << YAML::Value << true;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  if (!out.good()) return absl::InternalError(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

absl::Status SaveAdminConfig(const AdminConfig& cfg, const std::string& path) {
  AdminConfig copy = cfg;
  copy.Session.Secret.clear();
  auto text = MarshalAdminConfig(copy);
  if (!text.ok()) return base::Wrap(text.status(), "marshal admin config");
  if (auto s = base::WriteFileAtomic(path, *text, 0600); !s.ok()) {
    return base::Wrap(s, "write admin config");
  }
  return absl::OkStatus();
}

// --- the running console's copy ---

UserFile::UserFile(AdminConfig cfg, std::string path)
    : path_(std::move(path)),
      session_(cfg.Session),
      rateLimit_(cfg.RateLimit),
      twoFA_(cfg.TwoFA),
      cfg_(std::move(cfg)) {}

std::optional<AdminUser> UserFile::GetUser(std::string_view username) const {
  absl::ReaderMutexLock lock(&mu_);
  const AdminUser* u = cfg_.GetUser(username);
  if (u == nullptr) return std::nullopt;
  return *u;
}

std::optional<AdminUser> UserFile::GetUserByEmail(std::string_view email) const {
  absl::ReaderMutexLock lock(&mu_);
  const AdminUser* u = cfg_.GetUserByEmail(email);
  if (u == nullptr) return std::nullopt;
  return *u;
}

std::vector<AdminUser> UserFile::Users() const {
  absl::ReaderMutexLock lock(&mu_);
  return cfg_.Users;
}

size_t UserFile::UserCount() const {
  absl::ReaderMutexLock lock(&mu_);
  return cfg_.Users.size();
}

UserFile::UpdateResult UserFile::Update(std::string_view username,
                                        const std::function<bool(AdminUser&)>& change) {
  UpdateResult r;
  {
    absl::WriterMutexLock lock(&mu_);
    AdminUser* u = cfg_.GetUser(username);
    if (u == nullptr) return r;
    r.Found = true;
    r.Changed = change(*u);
    if (!r.Changed) return r;
    ++version_;
  }
  r.Saved = saveAdminConfig();
  return r;
}

absl::Status UserFile::UpdateUsers(
    const std::function<absl::Status(std::vector<AdminUser>&)>& change) {
  {
    absl::WriterMutexLock lock(&mu_);
    std::vector<AdminUser> users = cfg_.Users;
    if (absl::Status s = change(users); !s.ok()) return s;
    cfg_.Users = std::move(users);
    ++version_;
  }
  return saveAdminConfig();
}

absl::Status UserFile::ReloadUsers() {
  // No save runs meanwhile: the file read is the last one written or edited by hand.
  absl::MutexLock saving(&saveMu_);
  uint64_t before;
  {
    absl::ReaderMutexLock lock(&mu_);
    before = version_;
  }
  auto fresh = LoadAdminConfig(path_);
  if (!fresh.ok()) return fresh.status();
  absl::WriterMutexLock lock(&mu_);
  // A change made in the console that is not on disk yet is newer than the file: it is kept,
  // and written by the save that waits for us.
  if (version_ != before || (version_ > 0 && savedVersion_ < version_)) {
    return absl::AbortedError("a change of the users is being saved");
  }
  cfg_.Users = std::move(fresh->Users);
  // What is in memory is what the file holds now.
  savedVersion_ = ++version_;
  return absl::OkStatus();
}

absl::Status UserFile::saveAdminConfig() {
  absl::MutexLock saving(&saveMu_);
  AdminConfig snapshot;
  uint64_t version;
  {
    absl::ReaderMutexLock lock(&mu_);
    version = version_;
    // A save that finished after our change already holds it on disk.
    if (version > 0 && savedVersion_ >= version) return absl::OkStatus();
    snapshot = cfg_;
  }
  // The disk write happens outside mu_: logins keep reading users while the file is written.
  absl::Status s = SaveAdminConfig(snapshot, path_);
  if (s.ok()) savedVersion_ = version;
  return s;
}

}  // namespace trevik::users
