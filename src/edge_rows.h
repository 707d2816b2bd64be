// The rows of the one-set and the query against target searches, from the matches the shared
// search regions find (edge_search.h), under one row budget. Plain C++; called on R's thread,
// which runs the regions.
#pragma once

#include "edge_index.h"
#include "edge_search.h"

#include <vector>

// The rows of every pair of positions within the limit, as one buffer per chunk of uids, in the
// documented order once joined in chunk order: by entry u, its own copies, then its matches among
// the later entries of its group by ascending uid, each expanded to the members (star: the first
// member only). No index or thread count changes the order.
std::vector<std::vector<EdgeRow>> search_edges(const SearchTarget &target,
                                               const MemberLists &members, bool star_links,
                                               RegionFailure &guard,
                                               SearchProgress *progress = nullptr);

// The unique query entries. groups[q] is the index of the target group that entry q is
// searched in, or -1 when the target has no sequence with its labels.
struct QuerySet {
  const TextBuffer *seqs;
  const std::vector<int> *lengths;
  const std::vector<int> *groups;
};

// One buffer per chunk of query entries, joined in chunk order: rows {query entry, target
// position, distance}, by query entry and then ascending target position, whatever the index
// and the thread count. The indexes must have been built for the queries' lengths.
std::vector<std::vector<EdgeRow>> search_queries(const SearchTarget &target,
                                                 const MemberLists &target_members,
                                                 const QuerySet &queries, bool star_links,
                                                 RegionFailure &guard,
                                                 SearchProgress *progress = nullptr);
