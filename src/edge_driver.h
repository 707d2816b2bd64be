// The edge driver shared by the edge-list routines: sets of texts in, rows per chunk out. A set
// is merged into unique entries (identical texts with identical labels, with their copies), the
// candidate indexes are built over the searched set on every thread, and the search and its rows
// (edge_rows.h) run under the caller's region guard and words. Plain C++; called on R's thread.
// Every structure it builds is gone when it returns, before the caller makes the R result.
#pragma once

#include "edge_components.h"
#include "edge_entries.h"
#include "edge_pair_check.h"
#include "edge_rows.h"
#include "edge_search.h"
#include "text_buffer.h"

#include <vector>

// A set as the driver reads it: its sequences and up to two label vectors (null: absent).
struct SetTexts {
  TextsView sequences;
  const TextsView *labels1 = nullptr;
  const TextsView *labels2 = nullptr;
  int n = 0;
};

// What every search of one call shares: the pair check, the link rule and the messages' words.
struct EdgeJob {
  const PairScorer *scorer;
  bool star;
  const CallerWords *words;
};

using ChunkRows = std::vector<std::vector<EdgeRow>>;

// One set merged into unique entries, its label groups numbered by first appearance.
UniqueEntries merge_one_set(const SetTexts &set, const CallerWords &words);

// The rows of every pair within the limit in one set (one_set_edges' order).
ChunkRows one_set_rows(UniqueEntries &entries, const EdgeJob &job, RegionFailure &guard,
                       SearchProgress *progress = nullptr);

// The components of the positions 0 to positions - 1 of one set under the pairs of
// one_set_rows, found without the rows.
Components one_set_clusters(UniqueEntries &entries, int positions, const EdgeJob &job,
                            RegionFailure &guard, SearchProgress *progress = nullptr);

// Queries and target merged under one numbering of label groups: the target's groups first, so
// a query whose labels the target lacks is filed under no group and never searched.
struct QueryTargetEntries {
  UniqueEntries queries;
  UniqueEntries target;
  int group_count = 0;
};

QueryTargetEntries merge_query_target(const SetTexts &queries, const SetTexts &target,
                                      const CallerWords &words);

// When the queries are fewer than this share of the target's entries, the query entries are
// indexed and the target's searched against them, under the metrics whose pairs read the same
// either way round and whose candidates come from an index (Hamming, Levenshtein, Damerau).
constexpr std::size_t queries_per_target_share = 4;

// Whether query_target_rows indexes the queries and searches the target's entries.
bool indexes_queries(const QueryTargetEntries &sets, const EdgeJob &job);

// The rows of every query entry against the target (search_queries' order), whichever side is
// indexed.
ChunkRows query_target_rows(QueryTargetEntries &sets, const EdgeJob &job, RegionFailure &guard,
                            SearchProgress *progress = nullptr);

// The components of the query positions, then the target positions, under the pairs of
// query_target_rows, found without the rows.
Components query_target_clusters(QueryTargetEntries &sets, int query_positions,
                                 int target_positions, const EdgeJob &job, RegionFailure &guard,
                                 SearchProgress *progress = nullptr);
