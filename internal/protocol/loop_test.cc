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
// limit, and only while a slot is free; that time is not counted as work.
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

  // Each spin finds nothing for a millisecond and runs to the limit: four of them spend the
  // credit a loop starts with (a miss costs two of eight).
  base::SetSpinSlots(1);
  postInTurn(loop, 4, 1ms);
  const int64_t spun = loop.spinNanos();
  EXPECT_GE(spun, 4 * absl::ToInt64Nanoseconds(base::kSpinLimit));
  // Out of credit, it sleeps at once but on one wait in kSpinProbeEvery.
  postInTurn(loop, 8, 1ms);
  EXPECT_LE(loop.spinNanos() - spun, 2 * absl::ToInt64Nanoseconds(base::kSpinLimit) + 1000000);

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

}  // namespace
}  // namespace trevik::protocol
