// Joining the runs of pairs of a sharded search (pair_runs.h): a run out of order is given an
// order of its rows by a stable sort, and the runs are then merged through a heap of their
// heads, which holds one row per run, so a join of R runs of N rows in all takes N log R steps;
// stretches of the rows' from values are merged apart, on a team.

#include "pair_runs.h"

#include "team_policy.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <queue>
#include <utility>

namespace {

// Fewer rows than this per thread are merged faster by fewer threads.
constexpr std::int64_t rows_per_thread = 1 << 18;

bool before(const PairRun &a, std::size_t i, const PairRun &b, std::size_t j) {
  return a.from[i] != b.from[j] ? a.from[i] < b.from[j] : a.to[i] < b.to[j];
}

} // namespace

void join_pair_runs(const std::vector<PairRun> &runs, int *from, int *to, int *distance,
                    int requested) {
  // The order of each run's rows: empty for a run already sorted.
  std::vector<std::vector<std::size_t>> order(runs.size());
  std::size_t rows = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const PairRun &run = runs[r];
    rows += run.size;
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
  // The rows are cut into stretches of `from` values, each merged by one thread: a from value's
  // rows of every run lie in one stretch, so the stretches are the output's, in order. The cuts
  // are the from values at even ranks of the largest run.
  const int team = team_for(requested, static_cast<std::int64_t>(rows), rows_per_thread);
  std::size_t largest = 0;
  for (std::size_t r = 1; r < runs.size(); ++r)
    if (runs[r].size > runs[largest].size)
      largest = r;
  std::vector<int> cuts;
  const std::size_t stretches = runs.empty() ? 0 : static_cast<std::size_t>(team) * 4;
  for (std::size_t k = 1; k < stretches; ++k) {
    const std::size_t at = runs[largest].size * k / stretches;
    if (at < runs[largest].size) {
      const int v = runs[largest].from[row_of(largest, at)];
      if (cuts.empty() || v > cuts.back())
        cuts.push_back(v);
    }
  }
  // starts[c][r]: the rank of run r's first row at or after cut c (stretch c begins there).
  const std::size_t count = cuts.size() + 1;
  std::vector<std::vector<std::size_t>> starts(count + 1, std::vector<std::size_t>(runs.size()));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    starts[count][r] = runs[r].size;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      std::size_t lo = c == 0 ? 0 : starts[c][r], hi = runs[r].size;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (runs[r].from[row_of(r, mid)] < cuts[c])
          lo = mid + 1;
        else
          hi = mid;
      }
      starts[c + 1][r] = lo;
    }
  }
  std::vector<std::size_t> out_start(count + 1, 0);
  for (std::size_t c = 0; c < count; ++c) {
    out_start[c + 1] = out_start[c];
    for (std::size_t r = 0; r < runs.size(); ++r)
      out_start[c + 1] += starts[c + 1][r] - starts[c][r];
  }
  using Head = std::pair<std::size_t, std::size_t>;
  auto later = [&](const Head &a, const Head &b) {
    const std::size_t i = row_of(a.first, a.second), j = row_of(b.first, b.second);
    if (before(runs[b.first], j, runs[a.first], i))
      return true;
    if (before(runs[a.first], i, runs[b.first], j))
      return false;
    return a.first > b.first;
  };
  const std::int64_t n = static_cast<std::int64_t>(count);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t sc = 0; sc < n; ++sc) {
    const std::size_t c = static_cast<std::size_t>(sc);
    // A head is (run, rank within the run); the heap's top is the smallest row, ties by run.
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (starts[c][r] < starts[c + 1][r])
        heads.push({r, starts[c][r]});
    std::size_t out = out_start[c];
    while (!heads.empty()) {
      const Head head = heads.top();
      heads.pop();
      const PairRun &run = runs[head.first];
      const std::size_t i = row_of(head.first, head.second);
      from[out] = run.from[i];
      to[out] = run.to[i];
      distance[out] = run.distance[i];
      ++out;
      if (head.second + 1 < starts[c + 1][head.first])
        heads.push({head.first, head.second + 1});
    }
  }
}
