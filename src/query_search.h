// The query against target search: for every unique query entry, the target entries within the
// limit, found by the shared search of edge_search.h (search_matches) over the target's
// candidate indexes with the whole group admitted, each expanded to the target positions of its
// copies (star: the first copy only). The target, its indexes, its members and the queries are
// shared read-only; each thread has its own scratch and each chunk its own matches and rows.
#pragma once

#include "edge_index.h"
#include "edge_search.h"

#include <vector>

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
