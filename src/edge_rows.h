// The rows of the one-set and the query against target searches, from the matches the shared
// search regions find (edge_search.h), under one row budget. Plain C++; called on R's thread,
// which runs the regions.
#pragma once

#include "edge_entries.h"
#include "edge_index.h"
#include "edge_search.h"
#include "edge_vectors.h"

#include <cstdint>
#include <vector>

// The matches of the one-set search: each entry against the later entries of its group.
std::vector<std::vector<PairMatch>> one_set_matches(const SearchTarget &target,
                                                    RegionFailure &guard,
                                                    SearchProgress *progress = nullptr);

// The rows of every pair of positions within the limit, from one_set_matches, as one buffer per
// chunk of uids, in the documented order once joined in chunk order: by entry u, its own copies,
// then its matches among the later entries of its group by ascending uid, each expanded to the
// members (star: the first member only). No index or thread count changes the order. Reads the
// target's texts, lengths and pair check but not its indexes, which may be gone by now; the
// matches are used up.
std::vector<std::vector<EdgeRow>> one_set_edges(const SearchTarget &target,
                                                const MemberLists &members, bool star_links,
                                                std::vector<std::vector<PairMatch>> &chunk_matches,
                                                RegionFailure &guard);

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

// The rows of search_queries from the matches of each chunk of query entries (chunk c: entries
// c * chunk_size on; any order within a chunk), which it empties. `target` names the target in
// the messages.
std::vector<std::vector<EdgeRow>> query_rows(int count,
                                             std::vector<std::vector<PairMatch>> &chunk_matches,
                                             const SearchTarget &target,
                                             const MemberLists &target_members, bool star_links,
                                             RegionFailure &guard);

// Rows that the copies of each entry make among themselves under link "all" (star: one per
// copy after the first), where every nonempty text is within the limit of itself (the edit
// metrics), so they are known before the search.
double copy_rows(const UniqueEntries &entries, bool star);

// The same where the pair check decides whether a text is within the limit of itself (under
// the alignments it may not be), link "all": the check runs only once the copies could give more
// than `limit` rows, and then the rows are counted exactly.
std::int64_t checked_copy_rows(const UniqueEntries &entries, const PairScorer &scorer,
                               std::int64_t limit);

// Rows that texts present in both sets with the same labels make between their copies: every
// copy against every copy, or one row under star.
double shared_copy_rows(const UniqueEntries &queries, const UniqueEntries &target, bool star);

// The rows of a query against target search laid out by query position: the rows of each
// query entry (search_queries' chunk buffers) are repeated for every copy of the entry (star:
// the first copy only), positions in ascending order.
class QueryRowLayout {
public:
  QueryRowLayout(const std::vector<std::vector<EdgeRow>> &chunk_rows, const MemberLists &queries,
                 int positions, bool star);
  // The number of rows once laid out.
  double total() const { return total_; }
  // The team fill() runs on: decided on R's thread before the result's R vectors are made.
  int fill_team() const;
  // Writes the rows on `team` threads: query position + base, target position + base, distance.
  // Allocates nothing and calls no R.
  void fill(int *from, int *to, double *distance, int base, int team) const;

private:
  const MemberLists &queries_;
  bool star_;
  std::vector<std::size_t> row_count_;
  std::vector<const EdgeRow *> first_row_;
  std::vector<int> entry_of_;
  std::vector<std::size_t> position_start_; // the first row of each query position
  double total_ = 0;
};

// The team that writes `rows` rows into the result's columns; decided on R's thread before the
// R vectors are made, so that nothing can throw once they are.
int row_fill_team(std::size_t rows);

// The first row of each chunk buffer once they are joined in chunk order, and the total last.
std::vector<std::size_t> chunk_starts(const std::vector<std::vector<EdgeRow>> &chunk_rows);

// Writes the rows of the chunk buffers, joined in chunk order (`start`: chunk_starts()), on
// `team` threads: i + base, k + base and the distance; each buffer is freed once written.
// Allocates nothing and calls no R, so it may run while R vectors are unprotected.
void fill_chunk_rows(std::vector<std::vector<EdgeRow>> &chunk_rows,
                     const std::vector<std::size_t> &start, int *from, int *to, double *distance,
                     int base, int team);

// The rows of a one-set search sorted by their lower position, then their higher one: a
// counting sort over the lower positions, then each position's rows sorted on their own. Each
// pair of positions comes once, so the order is the same for every index and thread count.
// Everything it needs is allocated when it is made, before the result's R vectors.
class SortedPairRows {
public:
  // `positions`: the number of input positions the chunks' rows refer to (0-based i and k
  // below it).
  SortedPairRows(const std::vector<std::vector<EdgeRow>> &chunk_rows, int positions, int team);
  // Writes the rows on `team` threads: lower position + base, higher position + base, distance,
  // and frees the chunk buffers. Allocates nothing and calls no R; once only.
  void fill(std::vector<std::vector<EdgeRow>> &chunk_rows, int *from, int *to, double *distance,
            int base);

private:
  struct Partner {
    int position;
    double distance;
  };
  int team_;
  // end_[p]: the end of position p's rows once placed (its start before the placing pass).
  // The most rows of one position sorted in a thread's own room.
  static constexpr std::uint32_t sort_room_limit = 4096;
  FillVector<std::uint32_t> end_;
  std::uint32_t sort_room_ = 0;
  FillVector<Partner> sort_rows_;         // team x sort_room_
  FillVector<Partner> long_rows_;         // the most rows of a position, when more than sort_room_
  std::vector<std::uint32_t> block_rows_; // room for the running sums' blocks (edge_vectors.h)
};
