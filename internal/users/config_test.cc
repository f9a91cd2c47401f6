/*
 * Checks loading, saving and in-place updating of the admin user file, plus the two-factor and
 * permission rules that read its records. Many tests start from a Fixture: load() writes YAML text
 * into a temporary directory and parses it, with the secret file already in place. The save tests
 * write the parsed configuration back, look at the raw text and load it again, which catches both
 * wrong formatting and lost values. The UserFile tests hand the configuration over and then work
 * through Update, comparing memory with disk. The last two tests build their records by hand and
 * touch no file.
 */
#include "internal/users/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "internal/users/permissions.h"
#include "tests/support/support.h"

namespace trevik::users {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns the permission bits alone, so results compare directly with octal literals such as 0640.
// A failed stat gives -1, which no real mode equals, so a missing file fails the comparison
// instead of passing by chance.
int modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// A user file in a temporary directory, with its secret file beside it.
struct Fixture {
  TempDir dir;
  std::string path = dir / "admin_users.yaml";
  std::string secret = dir / "session_secret";

  // The blanks and the newline around the value matter: tests that expect "s3cret-value" thereby
  // prove that loading trims the file's content.
  Fixture() { WriteFile(secret, "  s3cret-value\n", 0600); }
  absl::StatusOr<AdminConfig> load(const std::string& yaml) {
    // Just the marker $SECRET is replaced, with this fixture's own path, so a hash such as
    // $2b$10$abc passes through unchanged.
    WriteFile(path, absl::StrReplaceAll(yaml, {{"$SECRET", secret}}), 0600);
    return LoadAdminConfig(path);
  }
};

// max_age is written as 0 and the other optional settings are left out, so this text shows that
// zero and absence both lead to the defaults.
constexpr char kMinimal[] = R"(
session:
  secret_file: $SECRET
  max_age: 0
users:
  - username: alice
    password_hash: $2b$10$abcdefghijklmnopqrstuv
    role: super_admin
    email: alice@example.org
)";

TEST(LoadAdminConfig, AppliesDefaultsAndTrimsSecret) {
  Fixture f;
  auto cfg = f.load(kMinimal);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Session.MaxAge, 3600);
  EXPECT_EQ(cfg->Session.CookieName, "trevik_admin_sid");
  EXPECT_EQ(cfg->Session.Secret, "s3cret-value");
  EXPECT_EQ(cfg->RateLimit.LoginMax, 5);
  EXPECT_EQ(cfg->RateLimit.LoginWindow, 60);
  EXPECT_FALSE(cfg->TwoFA.Enabled);
  EXPECT_EQ(cfg->TwoFA.IssuerName, "TREVIK Admin");
  EXPECT_TRUE(cfg->TwoFA.RequiredRoles.empty());
  ASSERT_EQ(cfg->Users.size(), 1u);
  EXPECT_EQ(cfg->Users[0].Username, "alice");
  EXPECT_EQ(cfg->Users[0].PasswordHash, "$2b$10$abcdefghijklmnopqrstuv");
}

// The values differ from the defaults, so a field that loading skipped would show its default
// instead. The keys unknown_top and favourite_colour must be ignored, not rejected.
TEST(LoadAdminConfig, ReadsEveryField) {
  Fixture f;
  auto cfg = f.load(R"(
session: {secret_file: $SECRET, max_age: 120, cookie_name: sid}
rate_limit: {login_max: 3, login_window: 30}
two_fa: {enabled: true, issuer_name: Acme, required_roles: [super_admin, ops]}
unknown_top: 1
users:
  - username: bob
    password_hash: h
    role: app_admin
    email: bob@example.org
    apps: [shop, blog]
    permissions: ["schema:read", "custom:thing"]
    two_fa_enabled: true
    two_fa_secret: JBSWY3DPEHPK3PXP
    backup_codes: [h1, h2]
    favourite_colour: green
)");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Session.MaxAge, 120);
  EXPECT_EQ(cfg->Session.CookieName, "sid");
  EXPECT_EQ(cfg->RateLimit.LoginMax, 3);
  EXPECT_EQ(cfg->RateLimit.LoginWindow, 30);
  EXPECT_TRUE(cfg->TwoFA.Enabled);
  EXPECT_EQ(cfg->TwoFA.IssuerName, "Acme");
  EXPECT_EQ(cfg->TwoFA.RequiredRoles, (std::vector<std::string>{"super_admin", "ops"}));
  const AdminUser& u = cfg->Users.at(0);
  EXPECT_EQ(u.Apps, (std::vector<std::string>{"shop", "blog"}));
  EXPECT_EQ(u.Permissions, (std::vector<std::string>{"schema:read", "custom:thing"}));
  EXPECT_TRUE(u.TwoFAEnabled);
  EXPECT_EQ(u.TwoFASecret, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(u.BackupCodes, (std::vector<std::string>{"h1", "h2"}));
}

TEST(LoadAdminConfig, Errors) {
  struct Case {
    const char* name;
    std::string yaml;  // nullptr-like: empty means "no file at all"
    std::string want;  // the whole message, or its start when it ends in "…"
  };
  const std::string user = "users: [{username: a, password_hash: h, role: r, email: e}]\n";
  const std::vector<Case> cases = {
      {"missing file", "", "read admin config: open "},
      {"not yaml", "session: [unclosed\n", "parse admin config: "},
      {"users not a list", "session: {secret_file: $SECRET}\nusers: {a: 1}\n",
       "parse admin config: yaml: line 2: cannot unmarshal !!map into users of type []AdminUser"},
      {"quoted integer", "session: {secret_file: $SECRET, max_age: \"60\"}\n" + user,
       "parse admin config: yaml: line 1: cannot unmarshal !!str `60` into session.max_age of type "
       "int64"},
      {"quoted boolean",
       "session: {secret_file: $SECRET}\nusers: [{username: a, two_fa_enabled: \"true\"}]\n",
       "parse admin config: yaml: line 2: cannot unmarshal !!str `true` into "
       "users[0].two_fa_enabled of type bool"},
      {"text as a map", "session: {secret_file: $SECRET}\nusers: [{username: {x: 1}}]\n",
       "parse admin config: yaml: line 2: cannot unmarshal !!map into users[0].username of type "
       "string"},
      {"repeated key", "session: {secret_file: $SECRET}\nusers: [{username: a, username: b}]\n",
       "parse admin config: yaml: line 2: mapping key \"username\" already defined at line 2"},
      // The first save would write U+FFFD in its place: a changed hash or name.
      {"not UTF-8", "session: {secret_file: $SECRET}\nusers:\n  - {username: \"jos\xe9\"}\n",
       "parse admin config: yaml: line 3: invalid UTF-8"},
      {"secret file missing", "session: {secret_file: /nonexistent/secret}\n" + user,
       "read session secret: open /nonexistent/secret: No such file or directory"},
      {"no users, no secret", "session: {cookie_name: x}\n", "no users defined"},
      {"no users with secret", "session: {secret_file: $SECRET}\nusers: []\n", "no users defined"},
      {"empty file", "\n", "no users defined"},
      {"users without secret", user, "session secret is required"},
      {"negative max_age", "session: {secret_file: $SECRET, max_age: -1}\n" + user,
       "invalid admin config: session.max_age must not be negative (got -1)"},
      {"negative login_max",
       "session: {secret_file: $SECRET}\nrate_limit: {login_max: -5}\n" + user,
       "invalid admin config: rate_limit.login_max must not be negative (got -5)"},
      {"negative login_window",
       "session: {secret_file: $SECRET}\nrate_limit: {login_window: -60}\n" + user,
       "invalid admin config: rate_limit.login_window must not be negative (got -60)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Empty YAML bypasses load(), which would create the file; nothing writes absent.yaml, so
    // opening it fails. A file that exists but has no content is therefore given as "\n" in the
    // table.
    absl::StatusOr<AdminConfig> cfg =
        c.yaml.empty() ? LoadAdminConfig(f.dir / "absent.yaml") : f.load(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.name;
    const std::string msg(cfg.status().message());
    // A want that ends in a space is compared as a prefix, because the rest holds a temporary path
    // or the parser's own wording; the others must match in full. back() needs a non-empty string,
    // so each case has to give some text.
    if (c.want.back() == ' ') {
      EXPECT_TRUE(absl::StartsWith(msg, c.want)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

TEST(LoadAdminConfig, EmptySecretFileIsNoSecret) {
  Fixture f;
  // Overwrites the secret that the Fixture constructor wrote. Trimming leaves nothing of it, and
  // an empty result must be refused just like a secret that was not configured.
  WriteFile(f.secret, " \t\n", 0600);
  auto cfg = f.load(kMinimal);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(), "session secret is required");
}

TEST(LoadAdminConfig, HostileInput) {
  Fixture f;
  // Aliases that would repeat one long list for every user.
  std::string bomb = "session: {secret_file: $SECRET}\nlong: &apps [";
  // The finished text is about 32 KB, but 100 users each aliasing the 5000 names would expand to
  // 500,000 entries. The limit therefore has to apply to the expanded size, not to the length of
  // the file.
  for (int i = 0; i < 5000; i++) absl::StrAppend(&bomb, i ? "," : "", "a", i);
  bomb += "]\nusers:\n";
  for (int i = 0; i < 100; i++) absl::StrAppend(&bomb, "  - {username: u", i, ", apps: *apps}\n");
  auto cfg = f.load(bomb);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(absl::StrContains(cfg.status().message(), "document expands to more than"))
      << cfg.status();

  // A few aliases are fine and read as copies.
  cfg = f.load(
      "session: {secret_file: $SECRET}\nusers:\n  - &u {username: a, role: r, apps: &l [x, y]}\n"
      "  - {username: b, apps: *l}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Users[1].Apps, (std::vector<std::string>{"x", "y"}));

  // Deep nesting is an error, not a crash.
  std::string deep = "session: {secret_file: $SECRET}\nusers: " + std::string(100000, '[');
  // A parser that recursed once per bracket without a limit could exhaust the stack on 100,000
  // open lists and end the whole test program. Just the failure is checked, not its message.
  cfg = f.load(deep);
  EXPECT_FALSE(cfg.ok());

  // A file cut off in the middle of a user.
  const std::string whole =
      "session:\n  secret_file: $SECRET\nusers:\n  - username: a\n    password_hash: \"$2b$10$x";
  // The text ends inside a double-quoted hash. It must be refused as a whole: accepting the part
  // read so far would load a user with a shortened hash.
  cfg = f.load(whole);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(absl::StartsWith(cfg.status().message(), "parse admin config: "));
}

TEST(SaveAdminConfig, WritesWhatLoadReadsBack) {
  Fixture f;
  // These values change when written unquoted: true, 123 and null would be read as other types, ":
  // " and " #" would start a map or a comment, and a leading blank would be lost. Saving must
  // quote them for the reload below to match.
  auto cfg = f.load(R"(
session: {secret_file: $SECRET}
extra: dropped
users:
  - username: "true"
    password_hash: $2b$10$abc
    role: super_admin
    email: ""
    shoe_size: 44
  - username: "123"
    password_hash: h
    role: "null"
    email: "a: b # c"
    apps: [x]
    permissions: [p]
    two_fa_enabled: true
    two_fa_secret: SECRET
    backup_codes: [h1]
    two_fa_last_step: 59965440
  - username: " lead"
    password_hash: h
    role: r
    email: e
)");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  ASSERT_TRUE(SaveAdminConfig(*cfg, f.path).ok());
  const std::string text = ReadFile(f.path);
  // The file keeps the path of the secret, not its value. The blank in " secret:" matters: it lets
  // secret_file: and two_fa_secret: through, while a key named secret alone would be found.
  EXPECT_FALSE(absl::StrContains(text, "s3cret")) << text;
  EXPECT_FALSE(absl::StrContains(text, " secret:")) << text;
  EXPECT_FALSE(absl::StrContains(text, "extra")) << text;
  EXPECT_FALSE(absl::StrContains(text, "shoe_size")) << text;
  // None of these settings was in the loaded text, so the save has to write out the defaults that
  // loading filled in.
  for (const char* key :
       {"max_age: 3600", "cookie_name: \"trevik_admin_sid\"", "login_max: 5", "login_window: 60",
        "enabled: false", "issuer_name: \"TREVIK Admin\"", "required_roles: []"}) {
    EXPECT_TRUE(absl::StrContains(text, key)) << key << "\n" << text;
  }
  // The optional keys appear once, for the one user who has them.
  for (const char* key : {"apps:", "permissions:", "two_fa_enabled:", "two_fa_secret:",
                          "backup_codes:", "two_fa_last_step: 59965440"}) {
    // Equal first and last positions mean at most one occurrence. The next check rules out none,
    // since both searches would then return npos and be equal.
    EXPECT_EQ(text.find(key), text.rfind(key)) << key;
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // Section order and user order as in the file.
  EXPECT_LT(text.find("session:"), text.find("rate_limit:"));
  EXPECT_LT(text.find("rate_limit:"), text.find("two_fa:"));
  EXPECT_LT(text.find("two_fa:"), text.find("users:"));

  auto again = LoadAdminConfig(f.path);
  ASSERT_TRUE(again.ok()) << again.status() << "\n" << text;
  ASSERT_EQ(again->Users.size(), 3u);
  EXPECT_EQ(again->Users[0].Username, "true");
  EXPECT_EQ(again->Users[1].Username, "123");
  EXPECT_EQ(again->Users[1].Role, "null");
  EXPECT_EQ(again->Users[1].Email, "a: b # c");
  EXPECT_EQ(again->Users[1].BackupCodes, (std::vector<std::string>{"h1"}));
  EXPECT_TRUE(again->Users[1].TwoFAEnabled);
  EXPECT_EQ(again->Users[1].TwoFALastStep, 59965440);
  EXPECT_EQ(again->Users[0].TwoFALastStep, 0);
  EXPECT_EQ(again->Users[2].Username, " lead");
  EXPECT_EQ(again->Session.Secret, "s3cret-value");
}

TEST(SaveAdminConfig, PasskeysRoundTrip) {
  Fixture f;
  auto cfg = f.load(kMinimal);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  // A file without passkeys reads as before: none.
  EXPECT_TRUE(cfg->Users[0].Passkeys.empty());
  ASSERT_TRUE(SaveAdminConfig(*cfg, f.path).ok());
  EXPECT_FALSE(absl::StrContains(ReadFile(f.path), "passkeys")) << ReadFile(f.path);

  // All 256 byte values, zero included, so the encoding has to carry arbitrary binary data;
  // handled as a C string, the ID would end at its first byte.
  std::string everyByte;
  for (int i = 0; i < 256; i++) everyByte.push_back(static_cast<char>(i));
  const absl::Time created = absl::FromUnixSeconds(1'767'225'600);
  // The first key takes the upper limits: 4294967295 is the largest unsigned 32-bit count. The
  // second takes the lower ones: count 0, an empty name and no last use.
  cfg->Users[0].Passkeys = {
      auth::Passkey{everyByte, std::string("\xa5\x01\x02\x03\x26", 5), 4'294'967'295u,
                    "YubiKey « bureau »", created, created + absl::Hours(26)},
      auth::Passkey{"\x01", "\xa1", 0, "", created, std::nullopt},
  };
  // With TOTP off, HasSecondFactor() below can be true only through the passkeys.
  cfg->Users[0].TwoFAEnabled = false;
  ASSERT_TRUE(SaveAdminConfig(*cfg, f.path).ok());
  const std::string text = ReadFile(f.path);
  // The five bytes of the first public key become seven characters without fill. 1767225600 is
  // 2026-01-01T00:00:00Z, and 26 hours later is 02:00 on the next day, so a lost date or a shifted
  // time zone would show.
  for (const char* want :
       {"passkeys:", "credential_id:", "public_key: \"pQECAyY\"", "sign_count: 4294967295",
        "created_at: \"2026-01-01T00:00:00Z\"", "last_used_at: \"2026-01-02T02:00:00Z\""}) {
    EXPECT_TRUE(absl::StrContains(text, want)) << want << "\n" << text;
  }
  // The key that was never used has no last use written.
  EXPECT_EQ(text.find("last_used_at"), text.rfind("last_used_at")) << text;

  auto again = LoadAdminConfig(f.path);
  ASSERT_TRUE(again.ok()) << again.status() << "\n" << text;
  const std::vector<auth::Passkey>& keys = again->Users[0].Passkeys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].CredentialID, everyByte);
  EXPECT_EQ(keys[0].PublicKey, std::string("\xa5\x01\x02\x03\x26", 5));
  EXPECT_EQ(keys[0].SignCount, 4'294'967'295u);
  EXPECT_EQ(keys[0].Name, "YubiKey « bureau »");
  EXPECT_EQ(keys[0].CreatedAt, created);
  EXPECT_EQ(keys[0].LastUsedAt, created + absl::Hours(26));
  EXPECT_EQ(keys[1].CredentialID, "\x01");
  EXPECT_EQ(keys[1].Name, "");
  EXPECT_EQ(keys[1].LastUsedAt, std::nullopt);
  EXPECT_TRUE(again->Users[0].HasSecondFactor());
  EXPECT_NE(again->Users[0].FindPasskey("\x01"), nullptr);
  EXPECT_EQ(again->Users[0].FindPasskey("\x02"), nullptr);
}

TEST(LoadAdminConfig, PasskeyErrors) {
  struct Case {
    const char* name;
    std::string entry;
    std::string want;
  };
  const std::string ok =
      "credential_id: AQID, public_key: pQECAyY, sign_count: 3, name: k, "
      "created_at: \"2026-01-01T00:00:00Z\"";
  // '+' belongs to the standard base64 alphabet and '=' is fill, so both IDs are refused.
  // 4294967296 is one more than an unsigned 32-bit counter holds and must not wrap to 0. A missing
  // public_key is reported as an empty string, and a repeated ID is blamed on the second entry,
  // passkeys[1].
  const std::vector<Case> cases = {
      {"id not base64url",
       "{credential_id: \"AQ+D\", public_key: pQECAyY, "
       "created_at: \"2026-01-01T00:00:00Z\"}",
       "parse admin config: users[0].passkeys[0].credential_id: not URL-safe base64 without "
       "fill: \"AQ+D\""},
      {"id with fill",
       "{credential_id: \"AQ==\", public_key: pQECAyY, "
       "created_at: \"2026-01-01T00:00:00Z\"}",
       "parse admin config: users[0].passkeys[0].credential_id: not URL-safe base64 without "
       "fill: \"AQ==\""},
      {"no public key", "{credential_id: AQID, created_at: \"2026-01-01T00:00:00Z\"}",
       "parse admin config: users[0].passkeys[0].public_key: not URL-safe base64 without fill: "
       "\"\""},
      {"negative counter",
       "{credential_id: AQID, public_key: pQECAyY, sign_count: -1, "
       "created_at: \"2026-01-01T00:00:00Z\"}",
       "parse admin config: users[0].passkeys[0].sign_count: out of range: -1"},
      {"counter beyond 32 bits",
       "{credential_id: AQID, public_key: pQECAyY, sign_count: 4294967296, "
       "created_at: \"2026-01-01T00:00:00Z\"}",
       "parse admin config: users[0].passkeys[0].sign_count: out of range: 4294967296"},
      {"no creation date", "{credential_id: AQID, public_key: pQECAyY}",
       "parse admin config: users[0].passkeys[0].created_at: missing"},
      {"bad date", "{credential_id: AQID, public_key: pQECAyY, created_at: yesterday}",
       "parse admin config: users[0].passkeys[0].created_at: not an RFC 3339 time: "
       "\"yesterday\""},
      {"enrolled twice", "{" + ok + "}, {" + ok + "}",
       "parse admin config: users[0].passkeys[1].credential_id: enrolled twice"},
      {"not a list", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string yaml =
        std::string("session: {secret_file: $SECRET}\nusers:\n") +
        (c.entry.empty() ? "  - {username: a, passkeys: {a: 1}}\n"
                         : "  - username: a\n    passkeys: [" + c.entry + "]\n");
    absl::StatusOr<AdminConfig> cfg = f.load(yaml);
    ASSERT_FALSE(cfg.ok()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(cfg.status().message(),
                "parse admin config: yaml: line 3: cannot unmarshal !!map into "
                "users[0].passkeys of type []Passkey");
    } else {
      EXPECT_EQ(cfg.status().message(), c.want) << c.name;
    }
  }
}

// LS and PS, line breaks to a YAML 1.1 reader even inside quotes, are written escaped; texts
// without them are written as before.
TEST(SaveAdminConfig, LineBreaksOfYamlOneOneAreEscaped) {
  Fixture f;
  auto cfg = f.load(R"(
session: {secret_file: $SECRET}
users:
  - username: ann
    password_hash: h
    role: super_admin
    email: "caf\u00e9"
)");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  // The literal is split because a hex escape takes as many hex digits as follow: \xA8 directly
  // before b would be read as one longer escape. The text holds LS, PS and NEL, whose raw bytes
  // are searched for below, and an ordinary é.
  cfg->Users[0].Username =
      "a\xE2\x80\xA8"
      "b\xE2\x80\xA9"
      "c\xC2\x85"
      "d\xC3\xA9";
  cfg->Users[0].Apps = {"x\xE2\x80\xA8y", "plain"};
  ASSERT_TRUE(SaveAdminConfig(*cfg, f.path).ok());
  const std::string text = ReadFile(f.path);
  for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"}) {
    EXPECT_FALSE(absl::StrContains(text, raw)) << text;
  }
  EXPECT_TRUE(absl::StrContains(text, "email: \"caf\xC3\xA9\"")) << text;
  EXPECT_TRUE(absl::StrContains(text, "- \"plain\"")) << text;
  auto again = LoadAdminConfig(f.path);
  ASSERT_TRUE(again.ok()) << again.status() << "\n" << text;
  EXPECT_EQ(again->Users[0].Username, cfg->Users[0].Username);
  EXPECT_EQ(again->Users[0].Apps, cfg->Users[0].Apps);
  EXPECT_EQ(again->Users[0].Email, "caf\xC3\xA9");
}

TEST(SaveAdminConfig, FileModesAndLinks) {
  Fixture f;
  auto cfg = f.load(kMinimal);
  ASSERT_TRUE(cfg.ok());

  // New file: owner only.
  const std::string fresh = f.dir / "fresh.yaml";
  ASSERT_TRUE(SaveAdminConfig(*cfg, fresh).ok());
  EXPECT_EQ(modeOf(fresh), 0600);

  // Existing file keeps its mode.
  const std::string shared = f.dir / "shared.yaml";
  // 0640 differs from the 0600 expected for new files, so a save that replaced the file without
  // carrying its mode over would be noticed.
  WriteFile(shared, "old", 0640);
  ASSERT_TRUE(SaveAdminConfig(*cfg, shared).ok());
  EXPECT_EQ(modeOf(shared), 0640);
  EXPECT_NE(ReadFile(shared), "old");

  // Through a symbolic link the target is replaced and the link stays a link.
  std::filesystem::create_directories(f.dir / "real");
  const std::string target = f.dir / "real/admin_users.yaml";
  WriteFile(target, "old", 0600);
  const std::string link = f.dir / "link.yaml";
  // The target is relative to the link's own directory, not to the working directory of the
  // process, so a save has to resolve it from there.
  std::filesystem::create_symlink("real/admin_users.yaml", link);
  ASSERT_TRUE(SaveAdminConfig(*cfg, link).ok());
  // A save that renamed a new file over the link's path would turn the link into a regular file
  // and leave the target with its old content.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(absl::StrContains(ReadFile(target), "alice"));

  // No temporary files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
    EXPECT_FALSE(absl::StrContains(e.path().filename().string(), ".tmp")) << e.path();
  }

  // A directory that cannot be written: the error names the write.
  auto s = SaveAdminConfig(*cfg, "/nonexistent-dir/admin_users.yaml");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(absl::StartsWith(s.message(), "write admin config: ")) << s;
}

TEST(UserFile, ConcurrentSavesLeaveOneWholeFile) {
  Fixture f;
  std::string yaml = "session: {secret_file: $SECRET}\nusers:\n";
  for (int i = 0; i < 8; i++) absl::StrAppend(&yaml, "  - {username: u", i, ", role: r}\n");
  auto cfg = f.load(yaml);
  ASSERT_TRUE(cfg.ok());
  UserFile users(*std::move(cfg), f.path);

  // Each thread gives its user a long list of codes, again and again; every file a reader
  // sees in between must parse and hold whole lists only.
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and stays alive until the joins.
    writers.emplace_back([&, t] {
      for (int round = 1; round <= 20; round++) {
        auto r = users.Update(absl::StrCat("u", t), [&](AdminUser& u) {
          // All 50 entries carry the same thread and round, for example code-3-7, so a list that
          // mixes two rounds gives away a half-written or half-updated file.
          u.BackupCodes.assign(50, absl::StrCat("code-", t, "-", round));
          return true;
        });
        EXPECT_TRUE(r.Found && r.Changed && r.Saved.ok()) << r.Saved;
      }
    });
  }
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      // Reads by path without going through users, as another process would. It can rely on
      // nothing but each save replacing the file in one step.
      auto seen = LoadAdminConfig(f.path);
      ASSERT_TRUE(seen.ok()) << seen.status();
      for (const auto& u : seen->Users) {
        if (u.BackupCodes.empty()) continue;
        ASSERT_EQ(u.BackupCodes.size(), 50u);
        for (const auto& c : u.BackupCodes) ASSERT_EQ(c, u.BackupCodes[0]);
      }
      reads++;
    }
  });
  // The writers are joined before done is set, so the reader runs alongside them to the end. The
  // reader loops until it sees the flag, so joining it before that would hang.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);

  // The last state is the one on disk.
  auto final = LoadAdminConfig(f.path);
  ASSERT_TRUE(final.ok());
  // Round 20 is each writer's last, so user u3 must hold code-3-20. An older state saved after a
  // newer one would leave some user with an earlier round.
  for (int t = 0; t < 8; t++) {
    const AdminUser* u = final->GetUser(absl::StrCat("u", t));
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->BackupCodes.size(), 50u);
    EXPECT_EQ(u->BackupCodes[0], absl::StrCat("code-", t, "-20"));
  }
  EXPECT_EQ(modeOf(f.path), 0600);
}

TEST(UserFile, UpdateAndLookups) {
  Fixture f;
  auto cfg = f.load(
      "session: {secret_file: $SECRET}\nusers:\n"
      "  - {username: a, email: same@x, role: r}\n  - {username: a, email: other@x, role: s}\n"
      "  - {username: b, email: same@x, role: t}\n");
  ASSERT_TRUE(cfg.ok());
  // First match in file order, for both lookups.
  EXPECT_EQ(cfg->GetUser("a")->Email, "same@x");
  EXPECT_EQ(cfg->GetUserByEmail("same@x")->Username, "a");
  EXPECT_EQ(cfg->GetUser("A"), nullptr);
  EXPECT_EQ(cfg->GetUserByEmail("SAME@x"), nullptr);
  // Changes through the pointer change the configuration.
  cfg->GetUser("b")->Role = "changed";
  EXPECT_EQ(cfg->Users[2].Role, "changed");

  UserFile users(*std::move(cfg), f.path);
  // load() wrote this text without the default settings, so even a save of unchanged data would
  // alter the bytes and be caught below.
  const std::string before = ReadFile(f.path);
  auto missing = users.Update("nobody", [](AdminUser&) { return true; });
  EXPECT_FALSE(missing.Found);
  // The callback's result decides: on false the user counts as found, but nothing is saved.
  auto unchanged = users.Update("a", [](AdminUser&) { return false; });
  EXPECT_TRUE(unchanged.Found);
  EXPECT_FALSE(unchanged.Changed);
  EXPECT_EQ(ReadFile(f.path), before) << "no save without a change";

  auto r = users.Update("a", [](AdminUser& u) {
    u.TwoFAEnabled = true;
    return true;
  });
  EXPECT_TRUE(r.Saved.ok());
  EXPECT_TRUE(users.GetUser("a")->TwoFAEnabled);
  EXPECT_TRUE(LoadAdminConfig(f.path)->GetUser("a")->TwoFAEnabled);

  // A failed save keeps the change in memory.
  UserFile broken(*LoadAdminConfig(f.path), f.dir / "no/such/dir/admin_users.yaml");
  // The directory of broken's path does not exist, so the save fails after the record has changed.
  // Changed and Saved are separate results, and a caller has to look at both.
  auto failed = broken.Update("b", [](AdminUser& u) {
    u.BackupCodes = {"x"};
    return true;
  });
  EXPECT_TRUE(failed.Changed);
  EXPECT_FALSE(failed.Saved.ok());
  EXPECT_TRUE(absl::StartsWith(failed.Saved.message(), "write admin config: "));
  EXPECT_EQ(broken.GetUser("b")->BackupCodes, (std::vector<std::string>{"x"}));
}

// Two-factor login is mandatory when the global switch is on and the role is listed exactly, so
// OPS does not match ops. It is needed in those cases and also, with the switch on, for a user who
// has set up TOTP or a passkey: dev with TOTP gives needs true, mandatory false. With the switch
// off both are false.
TEST(TwoFARules, NeedsAndMandatory) {
  struct Case {
    bool globalOn;
    bool userOn;
    std::string role;
    bool needs;
    bool mandatory;
    bool passkey = false;  // the user holds a passkey
  };
  const std::vector<Case> cases = {
      {false, true, "ops", false, false},
      {false, false, "ops", false, false},
      {true, true, "dev", true, false},
      {true, false, "dev", false, false},
      {true, false, "ops", true, true},
      {true, true, "ops", true, true},
      {true, false, "OPS", false, false},
      // A passkey is a second factor set up, with or without TOTP.
      {true, false, "dev", true, false, true},
      {true, true, "dev", true, false, true},
      {false, false, "dev", false, false, true},
      {true, false, "ops", true, true, true},
  };
  for (const auto& c : cases) {
    TwoFAConfig cfg;
    cfg.Enabled = c.globalOn;
    cfg.RequiredRoles = {"ops"};
    AdminUser u;
    u.TwoFAEnabled = c.userOn;
    u.Role = c.role;
    if (c.passkey)
      u.Passkeys.push_back(auth::Passkey{"id", "key", 0, "clé", absl::UnixEpoch(), {}});
    EXPECT_EQ(u.HasSecondFactor(), c.userOn || c.passkey);
    EXPECT_EQ(u.NeedsTwoFA(cfg), c.needs) << c.globalOn << c.userOn << c.role << c.passkey;
    EXPECT_EQ(u.TwoFAMandatory(cfg), c.mandatory) << c.globalOn << c.userOn << c.role;
  }
}

TEST(Permissions, AccessAndNames) {
  PermissionChecker perms = NewPermissionChecker();
  // almost differs from the super admin role in letter case alone, so it must be treated as an
  // ordinary user, limited to its own apps.
  AdminUser root, almost, none;
  root.Role = "super_admin";
  root.Apps = {"x"};
  almost.Role = "Super_Admin";
  almost.Apps = {"shop", "ghost"};
  none.Role = "viewer";
  const std::vector<std::string> all = {"blog", "shop", "wiki"};

  EXPECT_TRUE(root.IsSuperAdmin());
  EXPECT_FALSE(almost.IsSuperAdmin());
  EXPECT_TRUE(perms.CanAccessApp(root, "anything"));
  EXPECT_TRUE(perms.CanAccessApp(almost, "shop"));
  EXPECT_FALSE(perms.CanAccessApp(almost, "sho"));
  EXPECT_EQ(perms.GetAccessibleApps(root, all), all);
  // Keeps the names that are both granted and existing: ghost is granted but absent from all, so
  // shop alone is left.
  EXPECT_EQ(perms.GetAccessibleApps(almost, all), (std::vector<std::string>{"shop"}));
  EXPECT_TRUE(perms.GetAccessibleApps(none, all).empty());

  const std::vector<std::string> twelve = {"schema:read",  "schema:write",  "schema:upload",
                                           "queries:read", "queries:write", "emails:read",
                                           "emails:write", "cron:read",     "cron:trigger",
                                           "cron:write",   "logs:read",     "db:introspect"};
  EXPECT_EQ(perms.GetUserPermissions(root), twelve);
  EXPECT_TRUE(perms.GetUserPermissions(none).empty());
  almost.Permissions = {"made:up", "schema:read"};
  // Stored permissions come back as they are and in their order, with made:up included although it
  // is not among the twelve.
  EXPECT_EQ(perms.GetUserPermissions(almost), almost.Permissions);
}

}  // namespace
}  // namespace trevik::users
