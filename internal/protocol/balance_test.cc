#include "internal/protocol/balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trevik::protocol {
namespace {

// Each case: the loops' load over a period (a busy share of an active loop, or idle) and the
// moves planned from it.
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

TEST(PlanLoopMoves, SpreadsWhatIsCloseToFull) {
  const double idle = -1;
  const std::vector<Case> cases = {
      {"nothing to do", {idle, idle, idle, idle}, {}},
      {"one busy loop has nothing to share with itself", {0.9}, {}},
      {"light load stays where it is", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, {}},
      {"a loop at the bound stays", {0.75, idle}, {}},
      // Idle loops before quiet ones, the busiest first.
      {"a hot loop sheds to an idle loop", {0.9, 0.2, idle}, {{0, 2}}},
      {"a quiet loop takes what no idle one can", {0.9, 0.1, 0.5}, {{0, 1}}},
      {"every hot loop gets its own target", {0.8, 0.95, idle, 0.1}, {{1, 2}, {0, 3}}},
      {"hot loops without a cold one to go to stay", {0.9, 0.8, 0.5}, {}},
      {"more hot loops than targets: the busiest go first", {0.8, 0.9, idle}, {{1, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanLoopMoves(loads(c.busy)), c.want) << c.name;
  }
}

// Whatever the figures, a plan never moves a loop onto itself, never names a loop that does
// not exist, moves only from a hot loop and never gives one target twice.
TEST(PlanLoopMoves, PlansAreWellFormed) {
  for (int n = 1; n <= 8; ++n) {
    for (int seed = 0; seed < 500; ++seed) {
      std::vector<LoopLoad> l;
      unsigned x = static_cast<unsigned>(seed * 7919 + n);
      for (int i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        l.push_back({static_cast<double>((x >> 8) % 101) / 100.0, ((x >> 4) & 3) != 0});
      }
      std::vector<int> targets;
      for (const LoopMove& m : PlanLoopMoves(l)) {
        EXPECT_NE(m.From, m.To);
        EXPECT_GE(m.From, 0);
        EXPECT_LT(m.From, n);
        EXPECT_GE(m.To, 0);
        EXPECT_LT(m.To, n);
        EXPECT_TRUE(l[static_cast<size_t>(m.From)].Active);
        EXPECT_GT(l[static_cast<size_t>(m.From)].Busy, kLoopHot);
        EXPECT_EQ(std::count(targets.begin(), targets.end(), m.To), 0);
        targets.push_back(m.To);
      }
    }
  }
}

TEST(SpinBudget, SpinsOnlyOnCPUsNobodyWants) {
  struct Budget {
    std::string name;
    double spare;
    int loops;
    int want;
  };
  const std::vector<Budget> cases = {
      {"no CPU to spare", 0.0, 8, 0},
      {"one spare CPU is kept back", 1.9, 8, 0},
      {"what is left over the kept one", 4.6, 8, 3},
      {"never more than the loops", 14.0, 8, 8},
      {"a single loop", 14.0, 1, 1},
      {"no loops", 14.0, 0, 0},
  };
  for (const Budget& c : cases) EXPECT_EQ(SpinBudget(c.spare, c.loops), c.want) << c.name;
}

}  // namespace
}  // namespace trevik::protocol
