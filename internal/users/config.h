// The console's user file, admin_users.yaml: the session, login-limit and second-factor
// settings and the list of console users.
//
// AdminConfig and its members are plain records with no locking of their own. The running
// console shares one of them through UserFile, which owns the read-write lock: lookups copy a
// record out under the shared lock, and a change of user fields is made under the exclusive
// lock and then written to disk with saves serialised among themselves, so readers never wait
// for the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/auth/passkey.h"
#include "internal/auth/session_config.h"

namespace trevik::users {

struct RateLimitConfig {
  int64_t LoginMax = 5;
  int64_t LoginWindow = 60;  // seconds
};

struct TwoFAConfig {
  bool Enabled = false;
  std::string IssuerName = "TREVIK Admin";
  std::vector<std::string> RequiredRoles;

  bool IsRequiredRole(std::string_view role) const;
};

inline constexpr std::string_view kSuperAdmin = "super_admin";
inline constexpr std::string_view kAppAdmin = "app_admin";

struct AdminUser {
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  std::string Email;
  std::vector<std::string> Apps;
  std::vector<std::string> Permissions;
  bool TwoFAEnabled = false;
  std::string TwoFASecret;
  std::vector<std::string> BackupCodes;  // bcrypt hashes of the unused codes
  // The time step of the last one-time code accepted for this user (0: none yet): codes of
  // that step or earlier are refused, so a code cannot be used twice within its window.
  int64_t TwoFALastStep = 0;
  std::vector<auth::Passkey> Passkeys;  // in enrolment order
  // Set by the console when it gives the user a one-time password: until the user chooses a
  // password of their own, the session reaches only the password change and the sign-out.
  bool MustChangePassword = false;
  // A super admin asked for a second factor for this user, whatever the role.
  bool TwoFARequired = false;

  bool IsSuperAdmin() const { return Role == kSuperAdmin; }
  // Whether the user has set up a second factor: TOTP, or at least one passkey.
  bool HasSecondFactor() const { return TwoFAEnabled || !Passkeys.empty(); }
  // The passkey with that credential id, or nullptr.
  const auth::Passkey* FindPasskey(std::string_view credentialID) const;
  auth::Passkey* FindPasskey(std::string_view credentialID);
  // Whether a login by this user must pass a second factor (a passkey counts as one).
  bool NeedsTwoFA(const TwoFAConfig& cfg) const;
  // Whether the second factor is mandatory for this user, set up or not.
  bool TwoFAMandatory(const TwoFAConfig& cfg) const;
};

struct AdminConfig {
  auth::SessionConfig Session;
  RateLimitConfig RateLimit;
  TwoFAConfig TwoFA;
  std::vector<AdminUser> Users;

  // The first user in file order with that name (or email), as a pointer into Users: changes
  // through it change this configuration. nullptr when there is none.
  AdminUser* GetUser(std::string_view username);
  const AdminUser* GetUser(std::string_view username) const;
  AdminUser* GetUserByEmail(std::string_view email);
  const AdminUser* GetUserByEmail(std::string_view email) const;
};

// Reads the user file and the session secret it names, applies the defaults and checks what a
// console cannot start without. Errors: "read admin config: …", "parse admin config: …",
// "read session secret: …", "no users defined", "session secret is required"; a negative
// max_age, login_max or login_window is refused too.
absl::StatusOr<AdminConfig> LoadAdminConfig(const std::string& path);

// The YAML text SaveAdminConfig writes: no secret, defaults written out, optional user keys
// left out when empty, users in their order.
absl::StatusOr<std::string> MarshalAdminConfig(const AdminConfig& cfg);

// Replaces the whole file (through a symbolic link, the file it points to) with the
// configuration. A new file gets mode 0600; an existing one keeps its mode. Readers see the
// old or the new file, never a mix. Errors: "marshal admin config: …", "write admin config: …".
absl::Status SaveAdminConfig(const AdminConfig& cfg, const std::string& path);

// The running console's user file: the loaded AdminConfig, the path it came from and its lock.
// Thread-safe. The settings never change after start-up and are read without locking; only the
// users' second-factor fields change, through Update.
class UserFile {
 public:
  UserFile(AdminConfig cfg, std::string path);
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  const auth::SessionConfig& session() const { return session_; }
  const RateLimitConfig& rateLimit() const { return rateLimit_; }
  const TwoFAConfig& twoFA() const { return twoFA_; }
  const std::string& path() const { return path_; }

  // Copies of the first matching user, taken under the shared lock.
  std::optional<AdminUser> GetUser(std::string_view username) const;
  std::optional<AdminUser> GetUserByEmail(std::string_view email) const;
  std::vector<AdminUser> Users() const;
  size_t UserCount() const;

  struct UpdateResult {
    bool Found = false;    // the user exists
    bool Changed = false;  // `change` reported a change
    absl::Status Saved;    // the save that followed the change (OK when nothing changed)
  };
  // Runs `change` on the stored record of `username` under the exclusive lock; when it returns
  // true the file is saved. A failed save leaves the change in force in memory.
  UpdateResult Update(std::string_view username, const std::function<bool(AdminUser&)>& change);

  // Runs `change` on the whole list of users under the exclusive lock, so that a rule across
  // users (the last super admin stays) is checked against what is stored; a change that
  // returns a non-OK status changes nothing (its error is returned), an OK one is saved and
  // the save's error is returned. Adding, removing and editing users go through it.
  absl::Status UpdateUsers(const std::function<absl::Status(std::vector<AdminUser>&)>& change);

  // Reads the file at path() again and takes its users (an operator's hand edit). The session,
  // rate limit and two-factor settings stay those read at start (they shape objects built
  // then). A file that fails to load changes nothing and is the error.
  absl::Status ReloadUsers();

  // Writes the current configuration to `path()` (the console state's saveAdminConfig).
  absl::Status saveAdminConfig();

 private:
  const std::string path_;
  const auth::SessionConfig session_;
  const RateLimitConfig rateLimit_;
  const TwoFAConfig twoFA_;

  mutable absl::Mutex mu_;
  AdminConfig cfg_ ABSL_GUARDED_BY(mu_);
  uint64_t version_ ABSL_GUARDED_BY(mu_) = 0;  // bumped by every change

  // Serialises saves: the one that writes takes the newest state, so the last save to finish
  // always leaves the newest configuration on disk.
  absl::Mutex saveMu_ ABSL_ACQUIRED_BEFORE(mu_);
  uint64_t savedVersion_ ABSL_GUARDED_BY(saveMu_) = 0;
};

}  // namespace trevik::users
