// The distances of given pairs of texts, such as the other chains of the candidate receptor
// pairs one chain's search found: each pair is checked as the search checks it (PairScorer),
// and one beyond the scorer's threshold gets no distance. Plain C++.
#pragma once

#include "edge_pair_check.h"
#include "region_failure.h"
#include "text_buffer.h"

#include <cstdint>

// out[k] = the distance of a[from[k]] and b[to[k]] (0-based) when the pair lies within the
// threshold, else `beyond`. The pairs are dealt in blocks over the team that runs; thread 0
// asks the host whether to stop between blocks. Every position lies inside its set (the caller
// checks).
void index_pair_distances(const PairScorer &scorer, const TextsView &a, const TextsView &b,
                          const int *from, const int *to, std::int64_t count, double beyond,
                          double *out, int team, RegionFailure &guard);
