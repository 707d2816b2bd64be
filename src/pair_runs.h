// The rows of a sharded search joined: each shard's pairs (from, to, distance) come back as a
// run, and the runs together hold every pair once; joined, they are the rows sorted by from,
// then to, as the search in one process gives them. Runs already in that order (as shards send
// them) are merged; any other run is sorted first. Called on R's thread, merging on the team
// team_for() gives `requested` threads; plain C++, no R type.
#pragma once

#include <cstddef>
#include <vector>

// One run of pairs, read in place: `size` rows of three columns.
struct PairRun {
  const int *from = nullptr;
  const int *to = nullptr;
  const int *distance = nullptr;
  std::size_t size = 0;
};

// Writes the rows of all `runs` sorted by (from, to) into the three outputs, each of the rows'
// total; rows equal in both keep the order of their runs.
void join_pair_runs(const std::vector<PairRun> &runs, int *from, int *to, int *distance,
                    int requested);
