/*
 * Tests password checks and the spending of backup codes, the latter with eight threads that use
 * one code at once. Hashes are made with the auth functions and put into records by hand, and
 * results are checked in memory through UserFile and on disk by loading the saved file.
 */
#include "internal/users/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/auth/backup_codes.h"
#include "internal/auth/password.h"
#include "tests/support/support.h"

namespace trevik::users {
namespace {

using auth::HashBackupCodes;
using auth::HashPassword;

TEST(Credentials, VerifyUserPassword) {
  AdminUser u;
  u.PasswordHash = *HashPassword("right password", 4);
  EXPECT_TRUE(VerifyUserPassword(&u, "right password"));
  EXPECT_FALSE(VerifyUserPassword(&u, "wrong password"));
  EXPECT_FALSE(VerifyUserPassword(&u, ""));
  EXPECT_FALSE(VerifyUserPassword(nullptr, "right password"));
  // This hash would match an empty password, so the refusal has to come from VerifyUserPassword's
  // own check and not from the hash comparison.
  u.PasswordHash = *HashPassword("", 4);
  EXPECT_FALSE(VerifyUserPassword(&u, "")) << "an empty password never passes";
}

// Two (here eight) simultaneous uses of one code: exactly one wins, and the file on disk
// then holds the other codes only.
TEST(Credentials, SpendingOneBackupCodeConcurrently) {
  testing::TempDir dir;
  const std::vector<std::string> codes = {"1000-0001", "2000-0002", "3000-0003"};
  AdminConfig cfg;
  // Session.Secret stays unset here, but the later LoadAdminConfig reads the secret through this
  // path and would fail without the file.
  cfg.Session.SecretFile = dir / "session_secret";
  testing::WriteFile(cfg.Session.SecretFile, "s", 0600);
  AdminUser u;
  u.Username = "alice";
  u.TwoFAEnabled = true;
  u.BackupCodes = *HashBackupCodes(codes);
  cfg.Users = {u};
  const std::string path = dir / "admin_users.yaml";
  UserFile users(cfg, path);

  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // Several threads may match the same hash on their snapshots; the removal by value inside
      // Update then lets one through, leaving 3 - 1 = 2 hashes.
      SpendResult r = SpendBackupCode(users, "alice", "2000-0002");
      if (r.Used) {
        wins++;
        EXPECT_EQ(r.Remaining, 2);
        EXPECT_TRUE(r.Saved.ok()) << r.Saved;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);

  auto onDisk = LoadAdminConfig(path);
  ASSERT_TRUE(onDisk.ok()) << onDisk.status();
  EXPECT_EQ(onDisk->Users[0].BackupCodes,
            (std::vector<std::string>{u.BackupCodes[0], u.BackupCodes[2]}));

  // Spent stays spent; the others still work, once; unknown users and codes do nothing.
  EXPECT_FALSE(SpendBackupCode(users, "alice", "2000-0002").Used);
  EXPECT_TRUE(SpendBackupCode(users, "alice", "3000-0003").Used);
  EXPECT_FALSE(SpendBackupCode(users, "alice", "3000-0003").Used);
  EXPECT_FALSE(SpendBackupCode(users, "alice", "9999-9999").Used);
  EXPECT_FALSE(SpendBackupCode(users, "bob", "1000-0001").Used);
  EXPECT_EQ(users.GetUser("alice")->BackupCodes, (std::vector<std::string>{u.BackupCodes[0]}));
}

}  // namespace
}  // namespace trevik::users
