#include "internal/auth/password.h"

#include <gtest/gtest.h>

#include "absl/strings/match.h"

namespace trevik::auth {
namespace {

TEST(Password, HashAndVerify) {
  auto hash = HashPassword("correct horse", 4);
  ASSERT_TRUE(hash.ok()) << hash.status();
  EXPECT_TRUE(absl::StartsWith(*hash, "$2b$04$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));

  struct Case {
    std::string hash;
    std::string password;
  };
  std::string flipped = *hash;
  flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
  const std::vector<Case> refused = {
      {*hash, "correct horsE"},
      {*hash, "correct hors"},
      {*hash, ""},
      {*hash, std::string("correct horse\0x", 15)},
      {flipped, "correct horse"},
      {hash->substr(0, 59), "correct horse"},
      {"", ""},
      {"plain", "plain"},
      // A DES hash of "pw" made by crypt(3): valid for libxcrypt, not bcrypt, so refused.
      {"abzlUXK5ed5rs", "pw"},
      {"$2b$99$" + hash->substr(7), "correct horse"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(VerifyPassword(c.hash, c.password)) << c.hash << " / " << c.password;
  }
  // Two hashes of one password differ (random salt) and both verify.
  auto other = HashPassword("correct horse", 4);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *hash);
  EXPECT_TRUE(VerifyPassword(*other, "correct horse"));
}

TEST(Password, KnownHashesFromOtherTools) {
  // $2a$ and $2y$ prefixes, as written by other bcrypt implementations (htpasswd, PHP).
  auto h = HashPassword("secret", 4);
  ASSERT_TRUE(h.ok());
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string variant = prefix + h->substr(4);
    EXPECT_TRUE(VerifyPassword(variant, "secret")) << variant;
  }
}

TEST(Password, RefusesWhatBcryptWouldTruncate) {
  EXPECT_TRUE(HashPassword(std::string(72, 'x'), 4).ok());
  EXPECT_FALSE(HashPassword(std::string(73, 'x'), 4).ok());
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4).ok());
}

}  // namespace
}  // namespace trevik::auth
