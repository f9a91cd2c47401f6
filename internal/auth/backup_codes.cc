/*
 * Makes, prints, hashes, checks and removes backup codes. Random digits are paired into plain
 * codes, which go one way to display text and the other to a list of bcrypt hashes. A typed code
 * is later turned into a position in that list, and the position into a copy of the list without
 * that entry. Nothing is stored here, so a code counts as spent once the caller saves the shorter
 * list.
 */
#include "internal/auth/backup_codes.h"

#include <openssl/rand.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "internal/auth/password.h"
#include "internal/base/status.h"

namespace trevik::auth {

absl::StatusOr<std::string> randomDigits(int n) {
  if (n < 1 || n > 18) {
    return absl::InvalidArgumentError(absl::StrCat("generate random digits: bad length ", n));
  }
  uint64_t bound = 1;
  for (int i = 0; i < n; i++) bound *= 10;
  // Rejection sampling: values at or above the largest multiple of `bound` would make the low
  // digits more likely than the high ones, so they are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  // For n = 4, bound is 10000 and UINT64_MAX ends in 1615, so limit ends in 0000 and the top 1616
  // values are redrawn.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) {
      return absl::UnavailableError("generate random digits: secure random source failed");
    }
  } while (v >= limit);
  // With n = 4 a remainder of 42 gives "0042"; without the fill the result would be too short.
  std::string digits = std::to_string(v % bound);
  return std::string(n - digits.size(), '0') + digits;
}

absl::StatusOr<std::vector<std::string>> GenerateBackupCodes(int count) {
  if (count <= 0) count = kBackupCodeCount;
  std::vector<std::string> codes;
  codes.reserve(count);
  for (int i = 0; i < count; i++) {
    auto a = randomDigits(4);
    if (!a.ok()) return a.status();
    auto b = randomDigits(4);
    if (!b.ok()) return b.status();
    codes.push_back(absl::StrCat(*a, "-", *b));
  }
  return codes;
}

absl::StatusOr<std::vector<std::string>> HashBackupCodes(const std::vector<std::string>& codes) {
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const auto& code : codes) {
    auto h = HashPassword(code, kDefaultBcryptCost);
    if (!h.ok()) return base::Wrap(h.status(), "hash backup code");
    hashes.push_back(*std::move(h));
  }
  return hashes;
}

std::string FormatBackupCodes(const std::vector<std::string>& codes) {
  std::string out;
  for (size_t i = 0; i < codes.size(); i++) {
    out += codes[i];
    out += (i % 2 == 0 && i + 1 < codes.size()) ? "    " : "\n";
  }
  return out;
}

bool IsBackupCodeForm(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < code.size(); i++) {
    if (i != 4 && (code[i] < '0' || code[i] > '9')) return false;
  }
  return true;
}

int VerifyBackupCode(std::string_view code, const std::vector<std::string>& hashes) {
  // The hashes are salted, so the code cannot be looked up directly; a miss costs one bcrypt run
  // per bcrypt hash in the list.
  for (size_t i = 0; i < hashes.size(); i++) {
    if (VerifyPassword(hashes[i], code)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> RemoveBackupCode(const std::vector<std::string>& hashes, int position) {
  std::vector<std::string> out = hashes;
  // A -1 from VerifyBackupCode lands here and leaves the list whole.
  if (position >= 0 && static_cast<size_t>(position) < out.size())
    out.erase(out.begin() + position);
  return out;
}

}  // namespace trevik::auth
