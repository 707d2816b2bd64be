// Rows of the query against target search. The queries' residue profiles are computed on every
// thread first; then the shared search regions of edge_search.cpp find the matches chunk by
// chunk of query entries, and one more region expands each chunk's matches into rows. Nothing
// shared is written but the chunk's own buffers.

#include "query_search.h"

#include "memory_budget.h"
#include "region_failure.h"
#include "team_policy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

std::vector<std::vector<EdgeRow>> search_queries(const SearchTarget &target,
                                                 const MemberLists &target_members,
                                                 const QuerySet &queries, bool star_links,
                                                 RegionFailure &guard, SearchProgress *progress) {
  const int count = static_cast<int>(queries.lengths->size());
  std::vector<ResidueProfile> profiles;
  if (!target.indexes->profiles.empty()) {
    profiles.resize(static_cast<std::size_t>(count));
    const int team = team_for(default_team_request(), count, 1 << 14);
#pragma omp parallel for schedule(static) num_threads(team)
    for (int q = 0; q < count; ++q)
      profiles[q] = residue_profile(queries.seqs->text(q), (*queries.lengths)[q]);
  }
  const QueryEntries entries{queries.seqs, queries.lengths, queries.groups,
                             profiles.empty() ? nullptr : &profiles, false};
  std::vector<std::vector<PairMatch>> chunk_matches =
      search_matches(target, entries, guard, progress);
  std::vector<ResidueProfile>().swap(profiles);
  std::vector<std::vector<EdgeRow>> chunk_rows =
      expand_matches(count, chunk_matches, guard,
                     [&](int, int, const std::vector<PairMatch> &matches, DpWorkspace &,
                         std::vector<EdgeRow> &rows) {
                       const int *pos = target_members.positions.data();
                       std::size_t m = 0;
                       while (m < matches.size()) {
                         const int q = matches[m].u;
                         const std::size_t first = rows.size();
                         for (; m < matches.size() && matches[m].u == q; ++m) {
                           const std::size_t vb = target_members.offsets[matches[m].v];
                           const std::size_t ve =
                               star_links ? vb + 1 : target_members.offsets[matches[m].v + 1];
                           for (std::size_t y = vb; y < ve; ++y)
                             rows.push_back({q, pos[y], matches[m].dist});
                         }
                         // Target positions are distinct, so this order does not depend on the
                         // candidates.
                         std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
                                   [](const EdgeRow &a, const EdgeRow &b) { return a.k < b.k; });
                       }
                     });
  guard.rethrow();
  return chunk_rows;
}
