// Password hashes: bcrypt through libxcrypt. Verifying reads $2a$, $2b$ and $2y$ hashes;
// hashing writes $2b$. Both are pure functions, safe from any thread; each call costs one
// bcrypt evaluation (about 50-100 ms at cost 10), so callers keep them off hot locks.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace trevik::auth {

inline constexpr int kDefaultBcryptCost = 10;

// True when `password` matches the bcrypt `hash`. A malformed hash matches nothing. The final
// comparison takes the same time wherever the two hashes differ.
bool VerifyPassword(std::string_view hash, std::string_view password);

// A fresh bcrypt hash of `password` with a random salt. Passwords longer than 72 bytes are
// refused rather than silently cut to their first 72 bytes, as bcrypt would.
absl::StatusOr<std::string> HashPassword(std::string_view password, int cost = kDefaultBcryptCost);

}  // namespace trevik::auth
