// Distances of given index pairs (pair_distances.h). Workers read the texts and the scorer and
// write only their own block of `out` and their own DpWorkspace.

#include "pair_distances.h"

#include "team_policy.h"

#include <algorithm>

namespace {

constexpr std::int64_t pairs_per_block = 4096;

} // namespace

void index_pair_distances(const PairScorer &scorer, const TextsView &a, const TextsView &b,
                          const int *from, const int *to, std::int64_t count, double beyond,
                          double *out, int team, RegionFailure &guard) {
  // Rounds up, so 4097 pairs make two blocks, and a count of zero makes none.
  const std::int64_t blocks = (count + pairs_per_block - 1) / pairs_per_block;
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    RegionFailure::ThreadStop stop = guard.for_thread(t);
    DpWorkspace ws;
    // The workspace keeps a pointer to this thread's stop, which is declared first and so outlives
    // it.
    ws.stop = &stop;
#pragma omp for schedule(dynamic, 1) nowait
    // Blocks go to whichever thread is free; with nowait, a thread that finds none left goes
    // straight to finish().
    for (std::int64_t k = 0; k < blocks; ++k) {
      guard.attempt(t, pairs_per_block, [&] {
        const std::int64_t begin = k * pairs_per_block;
        // The last block may be short: with 5000 pairs, block 1 covers 4096 to 4999.
        const std::int64_t end = std::min(count, begin + pairs_per_block);
        for (std::int64_t p = begin; p < end; ++p) {
          const std::size_t i = static_cast<std::size_t>(from[p]);
          const std::size_t j = static_cast<std::size_t>(to[p]);
          // Left unset; it is read only when evaluate() returns true.
          double d;
          out[p] =
              scorer.evaluate(a.text(i), a.length(i), b.text(j), b.length(j), ws, d) ? d : beyond;
        }
      });
    }
    guard.finish(t, team_count());
  }
}
