#include "internal/protocol/balance.h"

#include <algorithm>

namespace trevik::protocol {

std::vector<LoopMove> PlanLoopMoves(const std::vector<LoopLoad>& loads) {
  const int n = static_cast<int>(loads.size());
  std::vector<int> cold, hot;
  for (int i = 0; i < n; ++i) {
    if (!loads[i].Active || loads[i].Busy < kLoopCold) cold.push_back(i);
    if (loads[i].Active && loads[i].Busy > kLoopHot) hot.push_back(i);
  }
  // The idlest first as targets, the busiest first as sources; ties by index, so that the
  // plan is the same for the same figures.
  std::stable_sort(cold.begin(), cold.end(), [&](int a, int b) {
    if (loads[a].Active != loads[b].Active) return !loads[a].Active;
    return loads[a].Busy < loads[b].Busy;
  });
  std::stable_sort(hot.begin(), hot.end(),
                   [&](int a, int b) { return loads[a].Busy > loads[b].Busy; });
  std::vector<LoopMove> moves;
  size_t next = 0;
  for (int h : hot) {
    if (next < cold.size()) moves.push_back({h, cold[next++]});
  }
  return moves;
}

int SpinBudget(double spare, int loops) {
  return std::clamp(static_cast<int>(spare - 1.0), 0, std::max(loops, 0));
}

}  // namespace trevik::protocol
