// Rows of the query against target search. Each worker searches one chunk of query entries at a
// time through the shared region of edge_search.cpp; a query's own residue profile is computed
// on its thread, the target's come from the shared indexes. Nothing shared is written.

#include "query_search.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace {

class QueryRows : public RowSource {
public:
  QueryRows(const SearchTarget &target, const MemberLists &members, const QuerySet &queries,
            bool star, SearchScratch &scratch)
      : target_(target), members_(members), queries_(queries), star_(star),
        search_(target, scratch) {}

  void add(int q, std::vector<EdgeRow> &rows) override {
    const int g = (*queries_.groups)[q];
    if (g < 0)
      return;
    const char *s = queries_.seqs->text(q);
    const int n = (*queries_.lengths)[q];
    const ResidueProfile *profile = nullptr;
    if (!target_.indexes->profiles.empty()) {
      profile_ = residue_profile(s, n);
      profile = &profile_;
    }
    matches_.clear();
    search_.run(s, n, profile, g, -1, matches_);
    const std::size_t first = rows.size();
    const int *pos = members_.positions.data();
    for (const Match &m : matches_) {
      const std::size_t vb = members_.offsets[m.uid],
                        ve = star_ ? vb + 1 : members_.offsets[m.uid + 1];
      for (std::size_t y = vb; y < ve; ++y)
        rows.push_back({q, pos[y], m.dist});
    }
    // Target positions are distinct, so this order does not depend on the candidate order.
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
              [](const EdgeRow &a, const EdgeRow &b) { return a.k < b.k; });
  }

private:
  const SearchTarget &target_;
  const MemberLists &members_;
  const QuerySet &queries_;
  const bool star_;
  EntrySearch search_;
  std::vector<Match> matches_;
  ResidueProfile profile_;
};

} // namespace

std::vector<std::vector<EdgeRow>> search_queries(const SearchTarget &target,
                                                 const MemberLists &target_members,
                                                 const QuerySet &queries, bool star_links,
                                                 SearchProgress *progress) {
  return search_rows(
      static_cast<int>(queries.lengths->size()),
      [&](SearchScratch &st) {
        return std::unique_ptr<RowSource>(
            new QueryRows(target, target_members, queries, star_links, st));
      },
      progress);
}
