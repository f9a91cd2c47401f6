#include "internal/users/credentials.h"

#include <algorithm>

#include "internal/auth/backup_codes.h"
#include "internal/auth/password.h"

namespace trevik::users {

bool VerifyUserPassword(const AdminUser* user, std::string_view password) {
  if (user == nullptr || password.empty()) return false;
  return auth::VerifyPassword(user->PasswordHash, password);
}

SpendResult SpendBackupCode(UserFile& users, const std::string& username, std::string_view code) {
  SpendResult r;
  auto user = users.GetUser(username);
  if (!user) return r;
  // Up to ten bcrypt checks on a copy: logins and page views are not held up meanwhile.
  const int pos = auth::VerifyBackupCode(code, user->BackupCodes);
  if (pos < 0) return r;
  const std::string matched = user->BackupCodes[pos];
  auto update = users.Update(username, [&](AdminUser& u) {
    // By value: the list may have changed since the snapshot (another use, a reset).
    auto it = std::find(u.BackupCodes.begin(), u.BackupCodes.end(), matched);
    if (it == u.BackupCodes.end()) return false;
    u.BackupCodes =
        auth::RemoveBackupCode(u.BackupCodes, static_cast<int>(it - u.BackupCodes.begin()));
    r.Remaining = static_cast<int>(u.BackupCodes.size());
    return true;
  });
  r.Used = update.Changed;
  r.Saved = update.Saved;
  return r;
}

}  // namespace trevik::users
