#include "internal/protocol/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/spin.h"

namespace trevik::protocol {
namespace {

using namespace std::chrono_literals;

// Posts `n` tasks one after another, each once the one before has run, with `gap` between.
void postInTurn(EventLoop& loop, int n, std::chrono::microseconds gap) {
  for (int i = 0; i < n; ++i) {
    std::atomic<bool> ran{false};
    loop.Post([&] { ran = true; });
    while (!ran) std::this_thread::yield();
    std::this_thread::sleep_for(gap);
  }
}

class LoopSpinTest : public ::testing::Test {
 protected:
  ~LoopSpinTest() override { base::SetSpinSlots(slots_); }
  const int slots_ = base::SpinSlots();
};

// After a round of work a loop allowed to spin polls for its next event, up to the spinning
// limit, and only while a slot is free.
TEST_F(LoopSpinTest, SpinsOnlyWhenAllowedAndWithinTheBudget) {
  LoopSet loops(1);
  EventLoop& loop = loops.at(0);
  base::SetSpinSlots(1);

  postInTurn(loop, 10, 1ms);
  EXPECT_EQ(loop.spinNanos(), 0) << "not allowed to spin";

  loop.AllowSpin(true);
  base::SetSpinSlots(0);
  postInTurn(loop, 10, 1ms);
  EXPECT_EQ(loop.spinNanos(), 0) << "no slot";

  // A spin that finds nothing for a millisecond runs to the limit, by the clock; four such
  // come within the credit a loop starts with (a loop held up on a loaded machine may find its
  // next task at once instead, so it gets more turns).
  base::SetSpinSlots(1);
  const int64_t four = 4 * absl::ToInt64Nanoseconds(base::kSpinLimit);
  for (int i = 0; i < 200 && loop.spinNanos() < four; ++i) postInTurn(loop, 1, 1ms);
  EXPECT_GE(loop.spinNanos(), four);

  // Work is what the loop's callbacks take.
  const int64_t busy = loop.busyNanos();
  std::atomic<bool> ran{false};
  loop.Post([&] {
    std::this_thread::sleep_for(30ms);
    ran = true;
  });
  while (!ran) std::this_thread::yield();
  postInTurn(loop, 1, 0ms);  // the round's figure is stored before the next wait
  EXPECT_GE(loop.busyNanos() - busy, 30'000'000);
}

// Spins that keep missing stop but for a probe now and then; one that catches starts them
// again.
TEST(SpinCredit, MissesStopSpinningUntilAProbeCatches) {
  base::SpinCredit credit;
  for (int i = 0; i < 4; ++i) {  // a miss costs two of eight
    ASSERT_TRUE(credit.MaySpin());
    credit.Report(false);
  }
  int probes = 0;
  for (unsigned i = 0; i < 4 * base::SpinCredit::kProbeEvery; ++i) {
    if (credit.MaySpin()) {
      ++probes;
      credit.Report(false);
    }
  }
  EXPECT_EQ(probes, 4);
  while (!credit.MaySpin()) {
  }
  credit.Report(true);
  EXPECT_TRUE(credit.MaySpin());
  EXPECT_TRUE(credit.MaySpin());
}

}  // namespace
}  // namespace trevik::protocol
