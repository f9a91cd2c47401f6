#include "internal/protocol/balance.h"

#include <algorithm>

namespace trevik::protocol {

std::vector<LoopMove> PlanLoopMoves(const std::vector<LoopLoad>& loads) {
  const int n = static_cast<int>(loads.size());
  std::vector<int> cold, hot, active;
  for (int i = 0; i < n; ++i) {
    if (!loads[i].Active || loads[i].Busy < kLoopCold) cold.push_back(i);
    if (loads[i].Active && loads[i].Busy > kLoopHot) hot.push_back(i);
    if (loads[i].Active) active.push_back(i);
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
    if (next < cold.size()) moves.push_back({h, cold[next++], false});
  }
  if (!moves.empty() || active.size() < 2) return moves;

  double sum = 0;
  for (int i : active) sum += loads[i].Busy;
  if (sum >= kLoopFill * static_cast<double>(active.size() - 1)) return moves;
  // Emptied: the least busy (the last of equals); filled: the next least busy (the first).
  int from = active[0];
  for (int i : active) {
    if (loads[i].Busy <= loads[from].Busy) from = i;
  }
  int to = -1;
  for (int i : active) {
    if (i != from && (to < 0 || loads[i].Busy < loads[to].Busy)) to = i;
  }
  if (loads[from].Busy + loads[to].Busy <= kLoopMerge) moves.push_back({from, to, true});
  return moves;
}

}  // namespace trevik::protocol
