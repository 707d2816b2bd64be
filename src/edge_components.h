// The connected components of the network of a search, found without its rows: the search
// regions join the unique entries of each accepted pair in a union-find shared by the workers,
// and the copies of an entry join it by identity, as the rows of link "all" or "star" would
// join them. Plain C++; called on R's thread, which runs the regions.
#pragma once

#include "edge_rows.h"
#include "edge_search.h"

#include <functional>
#include <vector>

// The component of each position (1-based, numbered by the first position of each component,
// the positions of the queries first), and the size of each component.
struct Components {
  std::vector<int> membership;
  std::vector<int> sizes;
};

// What a components search calls once its regions are done, before it numbers the components:
// the candidate indexes are no longer read, and may be freed.
using SearchDone = std::function<void()>;

// The components of the pairs of one set's positions that one_set_edges would give.
Components one_set_components(const SearchTarget &target, const MemberLists &members, int positions,
                              bool star_links, RegionFailure &guard,
                              SearchProgress *progress = nullptr,
                              const SearchDone &searched = nullptr);

// The components of the query positions (0 to query_positions - 1) and the target positions
// (after them) under the pairs of a query against target search, laid out as QueryRowLayout
// lays them out. The indexes must have been built for the queries' lengths.
Components query_target_components(const SearchTarget &target, const MemberLists &target_members,
                                   int target_positions, const QuerySet &queries,
                                   const MemberLists &query_members, int query_positions,
                                   bool star_links, RegionFailure &guard,
                                   SearchProgress *progress = nullptr,
                                   const SearchDone &searched = nullptr);

// Every position its own component.
Components singleton_components(int positions);
