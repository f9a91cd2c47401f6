#include "internal/base/reloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"

namespace trevik::base {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds.
template <typename F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A re-read that holds until the test lets it go, counting how many started.
struct GatedReload {
  absl::Mutex mu;
  bool open ABSL_GUARDED_BY(mu) = false;
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  void Run() {
    started++;
    if (running++ > 0) overlapped = true;
    {
      absl::MutexLock lock(&mu);
      auto isOpen = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return open; };
      mu.Await(absl::Condition(&isOpen));
    }
    running--;
  }
  void Open() {
    absl::MutexLock lock(&mu);
    open = true;
  }
};

TEST(Reloads, RequestsDuringARunMergeIntoOne) {
  GatedReload gate;
  Reloads reloads([&] { gate.Run(); });
  reloads.Request();
  ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
  // A storm while the first re-read runs: one more re-read, not a thousand.
  for (int i = 0; i < 1000; ++i) reloads.Request();
  gate.Open();
  ASSERT_TRUE(eventually([&] { return reloads.Completed() == 2; }));
  EXPECT_EQ(gate.started, 2);
  EXPECT_FALSE(gate.overlapped);
  // And a request after it has ended gets a re-read of its own.
  reloads.Request();
  ASSERT_TRUE(eventually([&] { return reloads.Completed() == 3; }));
  EXPECT_EQ(gate.started, 3);
}

TEST(Reloads, ReadAheadWaitsOnlyForTheRunningReload) {
  GatedReload gate;
  Reloads reloads([&] { gate.Run(); });
  reloads.Request();
  ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
  reloads.Request();  // waits behind the running one
  std::atomic<bool> aheadRan{false};
  std::atomic<int> startedWhenAhead{-1};
  std::thread handler([&] {
    reloads.RunAhead([&] {
      EXPECT_EQ(gate.running, 0);  // never beside a re-read
      startedWhenAhead = gate.started.load();
      aheadRan = true;
    });
  });
  // It waits for the running re-read...
  ASSERT_TRUE(eventually([&] { return reloads.WaitingAhead() == 1; }));
  EXPECT_FALSE(aheadRan);
  gate.Open();
  handler.join();
  // ...and goes before the waiting one.
  EXPECT_EQ(startedWhenAhead, 1);
  ASSERT_TRUE(eventually([&] { return reloads.Completed() == 2; }));
  EXPECT_FALSE(gate.overlapped);
}

TEST(Reloads, ReadsAheadAreNotStarvedByAStorm) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto exclusive = [&] {
    if (running++ > 0) overlapped = true;
    std::this_thread::sleep_for(1ms);
    running--;
  };
  Reloads reloads(exclusive);
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) reloads.Request();
  });
  // Each read ahead has its turn after at most one re-read; all of them finish.
  for (int i = 0; i < 50; ++i) reloads.RunAhead(exclusive);
  stop = true;
  storm.join();
  // The storm's waiting re-read runs once nobody is ahead of it.
  EXPECT_TRUE(eventually([&] { return reloads.Completed() > 0; }));
  EXPECT_FALSE(overlapped);
}

TEST(Reloads, StopWaitsForTheRunningReloadAndNothingRunsAfterIt) {
  GatedReload gate;
  auto reloads = std::make_unique<Reloads>([&] { gate.Run(); });
  reloads->Request();
  ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
  std::thread stopper([&] { reloads->Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(gate.running, 0);  // Stop returned after the re-read ended
  const int started = gate.started;
  reloads->Request();  // ignored once stopped
  reloads.reset();
  EXPECT_EQ(gate.started, started);
}

}  // namespace
}  // namespace trevik::base
