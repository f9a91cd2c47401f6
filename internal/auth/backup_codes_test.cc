/*
 * Tests backup codes from drawing digits to removing a spent code's hash. Digits and generated
 * codes are random, so they are checked by length, alphabet and distinctness, while formatting and
 * removal are compared with exact results. The hashing test runs real bcrypt at the default cost,
 * which makes it the slow one.
 */
#include "internal/auth/backup_codes.h"

#include <gtest/gtest.h>

#include <set>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "internal/auth/password.h"

namespace trevik::auth {
namespace {

TEST(BackupCodes, RandomDigits) {
  // 1 and 18 are the ends of the accepted range; 0 and 19 below lie just outside it.
  for (int n : {1, 4, 9, 18}) {
    auto d = randomDigits(n);
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(d->size(), static_cast<size_t>(n));
    EXPECT_TRUE(std::all_of(d->begin(), d->end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  // Every digit turns up, leading zeros included (missing one in 2000 draws: about 1e-90).
  std::set<char> seen;
  for (int i = 0; i < 2000; i++) seen.insert(randomDigits(1)->at(0));
  EXPECT_EQ(seen.size(), 10u);
  for (int n : {0, -1, 19}) {
    auto bad = randomDigits(n);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(absl::StartsWith(bad.status().message(), "generate random digits: "));
  }
}

TEST(BackupCodes, GenerateAndFormat) {
  struct Case {
    int count;
    size_t want;
  };
  for (const Case c : {Case{0, 10}, Case{-3, 10}, Case{3, 3}, Case{10, 10}}) {
    auto codes = GenerateBackupCodes(c.count);
    ASSERT_TRUE(codes.ok());
    EXPECT_EQ(codes->size(), c.want) << c.count;
    for (const auto& code : *codes) EXPECT_TRUE(IsBackupCodeForm(code)) << code;
    // Ten draws from 10^8 codes collide about once in two million runs, so a repeat here points to
    // a broken generator.
    EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), codes->size());
  }
  EXPECT_EQ(FormatBackupCodes({"1111-1111", "2222-2222", "3333-3333"}),
            "1111-1111    2222-2222\n3333-3333\n");
  EXPECT_EQ(FormatBackupCodes({}), "");
  EXPECT_EQ(FormatBackupCodes({"1111-1111"}), "1111-1111\n");
  auto ten = GenerateBackupCodes(10);
  const std::string text = FormatBackupCodes(*ten);
  std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], (*ten)[4] + "    " + (*ten)[5]);

  // The nine-character entries pass the length check: "12-345678" then fails on the hyphen's
  // place, "abcd-efgh" on the digits.
  for (const char* bad : {"1234567", "12345678", "1234-567", "1234-56789", "abcd-efgh", "1234 5678",
                          " 1234-5678", "12-345678", ""}) {
    EXPECT_FALSE(IsBackupCodeForm(bad)) << bad;
  }
  EXPECT_TRUE(IsBackupCodeForm("0000-0009"));
}

TEST(BackupCodes, HashVerifyRemove) {
  const std::vector<std::string> codes = {"1111-2222", "3333-4444", "5555-6666"};
  auto hashes = HashBackupCodes(codes);
  ASSERT_TRUE(hashes.ok()) << hashes.status();
  ASSERT_EQ(hashes->size(), 3u);
  for (size_t i = 0; i < codes.size(); i++) {
    // The prefix pins the bcrypt variant and the cost of 10 that the codes are hashed with.
    EXPECT_TRUE(absl::StartsWith((*hashes)[i], "$2b$10$"));
    EXPECT_TRUE(VerifyPassword((*hashes)[i], codes[i]));
  }
  EXPECT_EQ(VerifyBackupCode("3333-4444", *hashes), 1);
  EXPECT_EQ(VerifyBackupCode("33334444", *hashes), -1) << "the hyphen is part of the code";
  EXPECT_EQ(VerifyBackupCode("", *hashes), -1);
  EXPECT_EQ(VerifyBackupCode("1111-2222", {}), -1);

  const auto left = RemoveBackupCode(*hashes, 1);
  EXPECT_EQ(left, (std::vector<std::string>{(*hashes)[0], (*hashes)[2]}));
  // 3 is one past the last position, and -1 is what a failed verification returns.
  EXPECT_EQ(RemoveBackupCode(*hashes, 3), *hashes);
  EXPECT_EQ(RemoveBackupCode(*hashes, -1), *hashes);
}

}  // namespace
}  // namespace trevik::auth
