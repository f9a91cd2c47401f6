// Single-use backup codes ("dddd-dddd") for users who lost their authenticator: made at
// enrolment, stored as bcrypt hashes in the user file, spent one at a time.
// All functions are safe from any thread. Spending a code of a stored user is
// users::SpendBackupCode (internal/users/credentials.h), which holds the user file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace trevik::auth {

inline constexpr int kBackupCodeCount = 10;

// n decimal digits drawn uniformly from the secure random source, zero-padded (1 <= n <= 18).
// Error: "generate random digits: …".
absl::StatusOr<std::string> randomDigits(int n);

// `count` codes (10 when count <= 0), each two randomDigits(4) joined by a hyphen.
absl::StatusOr<std::vector<std::string>> GenerateBackupCodes(int count);

// bcrypt hashes (cost 10) of the codes, in their order. Error: "hash backup code: …".
absl::StatusOr<std::vector<std::string>> HashBackupCodes(const std::vector<std::string>& codes);

// The codes two per line: "a    b\nc    d\n…", an odd last code alone on its line.
std::string FormatBackupCodes(const std::vector<std::string>& codes);

// Whether `code` has the form of a generated backup code: four digits, a hyphen, four digits.
bool IsBackupCodeForm(std::string_view code);

// The position of the first hash that `code` matches, or -1.
int VerifyBackupCode(std::string_view code, const std::vector<std::string>& hashes);
// The list without the entry at `position` (unchanged when out of range); order kept.
std::vector<std::string> RemoveBackupCode(const std::vector<std::string>& hashes, int position);

}  // namespace trevik::auth
