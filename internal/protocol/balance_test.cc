#include "internal/protocol/balance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevik::protocol {
namespace {

// Each case: the loops' load over a period ("-" an idle loop, a number the busy share of an
// active one) and the moves planned from it.
struct Case {
  std::string name;
  std::vector<double> busy;  // < 0: no request in the period
  std::vector<LoopMove> want;
};

std::vector<LoopLoad> loads(const std::vector<double>& busy) {
  std::vector<LoopLoad> out;
  for (double b : busy) out.push_back(b < 0 ? LoopLoad{0.01, false} : LoopLoad{b, true});
  return out;
}

TEST(PlanLoopMoves, GathersLightLoadAndSpreadsHeavyLoad) {
  const double idle = -1;
  const std::vector<Case> cases = {
      {"nothing to do", {idle, idle, idle, idle}, {}},
      {"one busy loop has nothing to share with itself", {0.9}, {}},
      {"one loop at work among idle ones stays", {0.5, idle, idle, idle}, {}},
      // Eight loops at a third each: the least busy (the last of equals) goes into the next.
      {"light load over every loop is gathered",
       {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3},
       {{7, 0, true}}},
      {"the least busy is emptied into the next least busy",
       {0.2, 0.1, 0.35, idle},
       {{1, 0, true}}},
      // Gathered as far as it goes: one loop less would put the others above half.
      {"loops that together fill more than half of one less stay", {0.5, 0.45, 0.55}, {}},
      // Two loops at a third would come to 0.7 merged: above the merge bound.
      {"a merge that would leave one loop too full waits", {0.35, 0.35, 0.05}, {{2, 0, true}}},
      {"two at 0.35 do not merge", {0.35, 0.35}, {}},
      // Spreading comes first and uses the idlest targets, idle loops before quiet ones.
      {"a hot loop sheds to an idle loop", {0.9, 0.3, idle}, {{0, 2, false}}},
      {"every hot loop gets its own target",
       {0.95, 0.8, idle, 0.1},
       {{0, 2, false}, {1, 3, false}}},
      {"hot loops without a cold one to go to stay", {0.9, 0.8, 0.5}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanLoopMoves(loads(c.busy)), c.want) << c.name;
  }
}

// Whatever the figures, a plan never moves a loop onto itself, never names a loop that does
// not exist, and empties at most one loop.
TEST(PlanLoopMoves, PlansAreWellFormed) {
  for (int n = 1; n <= 8; ++n) {
    for (int seed = 0; seed < 500; ++seed) {
      std::vector<LoopLoad> l;
      unsigned x = static_cast<unsigned>(seed * 7919 + n);
      for (int i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        l.push_back({static_cast<double>((x >> 8) % 101) / 100.0, ((x >> 4) & 3) != 0});
      }
      int emptied = 0;
      for (const LoopMove& m : PlanLoopMoves(l)) {
        EXPECT_NE(m.From, m.To);
        EXPECT_GE(m.From, 0);
        EXPECT_LT(m.From, n);
        EXPECT_GE(m.To, 0);
        EXPECT_LT(m.To, n);
        EXPECT_TRUE(l[static_cast<size_t>(m.From)].Active);
        emptied += m.All ? 1 : 0;
      }
      EXPECT_LE(emptied, 1);
    }
  }
}

}  // namespace
}  // namespace trevik::protocol
