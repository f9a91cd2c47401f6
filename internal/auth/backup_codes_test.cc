/*
 * Follows backup codes from digit generation to spending them against a user file on disk. The
 * earlier tests work on values in memory; the last one shares a single UserFile between threads
 * and then goes on using it in sequence, so its later checks depend on which codes were spent
 * before. Backup codes are hashed at the default cost of 10, while the passwords here use cost 4,
 * which is far quicker.
 */
#include "internal/auth/backup_codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "internal/auth/password.h"
#include "tests/support/support.h"

namespace trevik::auth {
namespace {

TEST(BackupCodes, RandomDigits) {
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
  // 0 and -1 lie below the accepted range and 19 just above it; the 18 tried earlier is the
  // largest length allowed.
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
  // Zero and negative counts fall back to the default of ten; positive counts are taken as given.
  for (const Case c : {Case{0, 10}, Case{-3, 10}, Case{3, 3}, Case{10, 10}}) {
    auto codes = GenerateBackupCodes(c.count);
    ASSERT_TRUE(codes.ok());
    EXPECT_EQ(codes->size(), c.want) << c.count;
    for (const auto& code : *codes) EXPECT_TRUE(IsBackupCodeForm(code)) << code;
    // A set drops repeats, so equal sizes mean distinct codes. Ten codes form 45 pairs among 10^8
    // possible values, so a chance repeat has odds of about 1 in 2 million.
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
  // At two codes per line, the third line starts at index 2 * 2 = 4.
  EXPECT_EQ(lines[2], (*ten)[4] + "    " + (*ten)[5]);

  // The entries of nine characters, such as "1234 5678", "12-345678" and "abcd-efgh", pass the
  // length test and must fail on the hyphen's position or on a digit.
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
    EXPECT_TRUE(absl::StartsWith((*hashes)[i], "$2b$10$"));
    EXPECT_TRUE(VerifyPassword((*hashes)[i], codes[i]));
  }
  EXPECT_EQ(VerifyBackupCode("3333-4444", *hashes), 1);
  EXPECT_EQ(VerifyBackupCode("33334444", *hashes), -1) << "the hyphen is part of the code";
  EXPECT_EQ(VerifyBackupCode("", *hashes), -1);
  EXPECT_EQ(VerifyBackupCode("1111-2222", {}), -1);

  const auto left = RemoveBackupCode(*hashes, 1);
  EXPECT_EQ(left, (std::vector<std::string>{(*hashes)[0], (*hashes)[2]}));
  // With three hashes, position 3 is one past the end; -1 is what VerifyBackupCode returns for no
  // match, so passing it straight on removes nothing.
  EXPECT_EQ(RemoveBackupCode(*hashes, 3), *hashes);
  EXPECT_EQ(RemoveBackupCode(*hashes, -1), *hashes);
}

TEST(BackupCodes, VerifyUserPassword) {
  admin::AdminUser u;
  u.PasswordHash = *HashPassword("right password", 4);
  EXPECT_TRUE(verifyUserPassword(&u, "right password"));
  EXPECT_FALSE(verifyUserPassword(&u, "wrong password"));
  EXPECT_FALSE(verifyUserPassword(&u, ""));
  EXPECT_FALSE(verifyUserPassword(nullptr, "right password"));
  // This hash really was made from an empty password, so the refusal has to come from the explicit
  // check and not from bcrypt.
  u.PasswordHash = *HashPassword("", 4);
  EXPECT_FALSE(verifyUserPassword(&u, "")) << "an empty password never passes";
}

// Two (here eight) simultaneous uses of one code: exactly one wins, and the file on disk
// then holds the other codes only.
TEST(BackupCodes, SpendingOneCodeConcurrently) {
  testing::TempDir dir;
  const std::vector<std::string> codes = {"1000-0001", "2000-0002", "3000-0003"};
  admin::AdminConfig cfg;
  cfg.Session.SecretFile = dir / "session_secret";
  testing::WriteFile(cfg.Session.SecretFile, "s", 0600);
  admin::AdminUser u;
  u.Username = "alice";
  u.TwoFAEnabled = true;
  u.BackupCodes = *HashBackupCodes(codes);
  cfg.Users = {u};
  const std::string path = dir / "admin_users.yaml";
  admin::UserFile users(cfg, path);

  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // Several threads may match the hash in their own snapshots; the win goes to the one whose
      // update still finds it in the stored list.
      SpendResult r = SpendBackupCode(users, "alice", "2000-0002");
      if (r.used) {
        wins++;
        EXPECT_EQ(r.remaining, 2);
        EXPECT_TRUE(r.saved.ok()) << r.saved;
      }
    });
  }
  // All threads must be finished before the win count and the file are examined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);

  // Loading the file again checks what was written, not just the state in memory.
  auto onDisk = admin::LoadAdminConfig(path);
  ASSERT_TRUE(onDisk.ok()) << onDisk.status();
  // The spent code was at index 1. The local u still holds all three original hashes, since the
  // spending changed the record inside users.
  EXPECT_EQ(onDisk->Users[0].BackupCodes,
            (std::vector<std::string>{u.BackupCodes[0], u.BackupCodes[2]}));

  // Spent stays spent; the others still work, once; unknown users and codes do nothing.
  EXPECT_FALSE(SpendBackupCode(users, "alice", "2000-0002").used);
  EXPECT_TRUE(SpendBackupCode(users, "alice", "3000-0003").used);
  EXPECT_FALSE(SpendBackupCode(users, "alice", "3000-0003").used);
  EXPECT_FALSE(SpendBackupCode(users, "alice", "9999-9999").used);
  EXPECT_FALSE(SpendBackupCode(users, "bob", "1000-0001").used);
  // Two codes are spent by now, and the attempt as "bob" with alice's remaining code left her list
  // alone.
  EXPECT_EQ(users.GetUser("alice")->BackupCodes, (std::vector<std::string>{u.BackupCodes[0]}));
}

}  // namespace
}  // namespace trevik::auth
