#include "internal/provision/app_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "absl/time/clock.h"

namespace trevik::provision {
namespace {

absl::Time later() { return absl::Now() + absl::Seconds(30); }

// Waits (bounded) until `n` callers want the app's turn.
bool waitWanted(AppLocks& locks, const std::string& app, int n) {
  for (int i = 0; i < 30000; ++i) {
    if (locks.Wanted(app) == n) return true;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return false;
}

TEST(AppLocks, OneTurnPerAppOthersUnhindered) {
  AppLocks locks;
  auto first = std::make_unique<AppLocks::Turn>(locks.Acquire("shop", later()));
  ASSERT_TRUE(first->held());
  std::atomic<bool> secondRan{false};
  std::thread second([&] {
    AppLocks::Turn t = locks.Acquire("shop", later());
    EXPECT_TRUE(t.held());
    secondRan = true;
  });
  ASSERT_TRUE(waitWanted(locks, "shop", 2));
  // Another app's turn comes at once while shop's is taken.
  EXPECT_TRUE(locks.Acquire("blog", absl::Now()).held());
  EXPECT_FALSE(secondRan.load());
  // A wait that runs out gives no turn and leaves nothing behind.
  EXPECT_FALSE(locks.Acquire("shop", absl::Now() + absl::Milliseconds(1)).held());
  EXPECT_EQ(locks.Wanted("shop"), 2);
  first.reset();
  second.join();
  EXPECT_TRUE(secondRan.load());
  EXPECT_EQ(locks.Wanted("shop"), 0);
  EXPECT_EQ(locks.Wanted("blog"), 0);
}

}  // namespace
}  // namespace trevik::provision
