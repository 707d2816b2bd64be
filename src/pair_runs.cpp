// Joining the runs of pairs of a sharded search (pair_runs.h): a run out of order is given an
// order of its rows by a stable sort, and the runs are then merged through a heap of their
// heads, which holds one row per run, so a join of R runs of N rows in all takes N log R steps.
// On the calling thread.

#include "pair_runs.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <queue>
#include <utility>

namespace {

bool before(const PairRun &a, std::size_t i, const PairRun &b, std::size_t j) {
  return a.from[i] != b.from[j] ? a.from[i] < b.from[j] : a.to[i] < b.to[j];
}

} // namespace

void join_pair_runs(const std::vector<PairRun> &runs, int *from, int *to, int *distance) {
  // The order of each run's rows: empty for a run already sorted.
  std::vector<std::vector<std::size_t>> order(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const PairRun &run = runs[r];
    bool sorted = true;
    for (std::size_t i = 1; i < run.size && sorted; ++i)
      sorted = !before(run, i, run, i - 1);
    if (sorted)
      continue;
    order[r].resize(run.size);
    std::iota(order[r].begin(), order[r].end(), std::size_t{0});
    std::stable_sort(order[r].begin(), order[r].end(),
                     [&](std::size_t a, std::size_t b) { return before(run, a, run, b); });
  }
  auto row_of = [&](std::size_t r, std::size_t k) { return order[r].empty() ? k : order[r][k]; };
  // A head is (run, rank within the run); the heap's top is the smallest row, ties by run.
  using Head = std::pair<std::size_t, std::size_t>;
  auto later = [&](const Head &a, const Head &b) {
    const std::size_t i = row_of(a.first, a.second), j = row_of(b.first, b.second);
    if (before(runs[b.first], j, runs[a.first], i))
      return true;
    if (before(runs[a.first], i, runs[b.first], j))
      return false;
    return a.first > b.first;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (std::size_t r = 0; r < runs.size(); ++r)
    if (runs[r].size > 0)
      heads.push({r, 0});
  std::size_t out = 0;
  while (!heads.empty()) {
    const Head head = heads.top();
    heads.pop();
    const PairRun &run = runs[head.first];
    const std::size_t i = row_of(head.first, head.second);
    from[out] = run.from[i];
    to[out] = run.to[i];
    distance[out] = run.distance[i];
    ++out;
    if (head.second + 1 < run.size)
      heads.push({head.first, head.second + 1});
  }
}
