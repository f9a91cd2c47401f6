// Checks against a stored console user's credentials: the password asked again before a
// sensitive step, and spending one of the user's backup codes. They work on the user file's
// records, so they sit here, above the auth primitives they call (bcrypt, backup code hashes).
//
// Both are safe from any thread. SpendBackupCode does its bcrypt checks without the user file's
// lock and takes it only to remove the code it matched.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "internal/users/config.h"

namespace trevik::users {

// The user's password check for sensitive steps: false without a user or with an empty password.
bool VerifyUserPassword(const AdminUser* user, std::string_view password);

// Checks `code` against a snapshot of the user's hashes, then removes the matched hash from
// the stored record (and saves) only if it is still there: of two simultaneous uses of one
// code, at most one succeeds.
struct SpendResult {
  bool Used = false;   // the code matched and this call removed it
  int Remaining = 0;   // hashes left after the removal
  absl::Status Saved;  // the save after the removal (the removal stays in memory regardless)
};
SpendResult SpendBackupCode(UserFile& users, const std::string& username, std::string_view code);

}  // namespace trevik::users
