// The search: the only code of the edge list that runs on worker threads. Chunks of 32 uids are
// handed out one at a time; for each uid the search links its own copies, asks the candidate
// rule of the metric for candidates among the later uids of its group, screens them by residue
// composition where the metric allows, and checks the rest with the pair check. R's thread
// (thread 0) looks at R between two entries, inside long alignments and every few thousand rows
// of a large group of copies; the rows of all threads are counted against what the result holds.

#include "edge_search.h"

#include "routine_support.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

inline int profile_distance(const ResidueProfile &x, const ResidueProfile &y) {
#ifdef __SSE2__
  const __m128i a0 = _mm_load_si128(reinterpret_cast<const __m128i *>(x.bins));
  const __m128i a1 = _mm_load_si128(reinterpret_cast<const __m128i *>(x.bins + 16));
  const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i *>(y.bins));
  const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i *>(y.bins + 16));
  const __m128i s = _mm_add_epi64(_mm_sad_epu8(a0, b0), _mm_sad_epu8(a1, b1));
  return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
#else
  int sum = 0;
  for (int j = 0; j < 32; ++j)
    sum += std::abs(int(x.bins[j]) - int(y.bins[j]));
  return sum;
#endif
}

} // namespace

EntrySearch::EntrySearch(const SearchTarget &target, SearchScratch &scratch)
    : target_(target), scorer_(*target.scorer), seqs_(*target.seqs), lengths_(*target.lengths),
      st_(scratch) {}

void EntrySearch::run(const char *s, int n, const ResidueProfile *profile, int g, int after,
                      std::vector<Match> &matches) {
  s_ = s;
  n_ = n;
  profile_ = profile;
  after_ = after;
  matches_ = &matches;
  const CandidateIndexes &ix = *target_.indexes;
  const SequenceGroup &group = ix.groups[g];
  switch (describe(scorer_.metric).candidates) {
  case CandidateRule::all_pairs:
    verify_tail(group.uids);
    break;
  case CandidateRule::segments:
    segment_candidates(g, group);
    break;
  case CandidateRule::deletions:
    if (ix.deletion_indexes[g].enabled || ix.deletion_indexes[g].ordered_by_length)
      deletion_candidates(ix.deletion_indexes[g], group.edit_budget);
    else
      bucket_candidates(group);
    break;
  }
}

void EntrySearch::verify(int v) {
  const int la = n_, lb = lengths_[v];
  // Half the profile distance bounds the edit distance from below, so this never drops a
  // pair the check would accept.
  if (profile_ != nullptr && la <= profile_max_length && lb <= profile_max_length) {
    const int bound = (profile_distance(*profile_, target_.indexes->profiles[v]) + 1) / 2;
    if (bound > scorer_.limit(la, lb))
      return;
  }
  accept_if_within(v);
}

void EntrySearch::accept_if_within(int v) {
  double r;
  if (scorer_.evaluate(s_, n_, seqs_.text(v), lengths_[v], st_.ws, r))
    matches_->push_back({v, r});
}

void EntrySearch::verify_tail(const std::vector<int> &uids) {
  for (auto it = std::upper_bound(uids.begin(), uids.end(), after_); it != uids.end(); ++it)
    verify(*it);
}

void EntrySearch::add_tail(std::pair<const int *, const int *> range) {
  for (const int *it = std::upper_bound(range.first, range.second, after_); it != range.second;
       ++it)
    st_.candidates.push_back(*it);
}

void EntrySearch::verify_candidates() {
  std::vector<int> &c = st_.candidates;
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  for (int v : c)
    verify(v);
}

void EntrySearch::segment_candidates(int g, const SequenceGroup &group) {
  const HammingTable &table = target_.indexes->hamming_tables[g];
  const auto found = table.find(n_);
  if (found == table.end())
    return;
  const SegmentIndex &index = found->second;
  if (index.all_pairs) {
    verify_tail(group.length_buckets.at(n_));
    return;
  }
  st_.candidates.clear();
  for (int t = 0; t < index.segment_count; ++t) {
    segment_key(s_, n_, index, t, st_.key);
    add_tail(index.keys.find(hash_bytes(st_.key.data(), st_.key.size())));
  }
  verify_candidates();
}

void EntrySearch::deletion_candidates(const DeletionIndex &index, int edit_budget) {
  // Strings that share a hash share a posting list, so one lookup per distinct hash
  // finds every candidate; ascending hashes also visit the postings in memory order.
  std::vector<std::uint64_t> &keys = st_.variants.hashes;
  keys.clear();
  keys.push_back(variant_hash(s_, n_));
  add_deletion_variants(s_, n_, index.deletions, st_.variants);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  index.variants.find_many(keys, st_.found);
  st_.candidates.clear();
  for (const auto &range : st_.found)
    add_tail(range);
  if (!index.ordered_by_length) {
    verify_candidates();
    return;
  }
  // The order of the length buckets n - e to n + e: by length, then uid.
  std::vector<int> &c = st_.candidates;
  const std::int64_t e = edit_budget;
  const int n = n_;
  c.erase(std::remove_if(c.begin(), c.end(),
                         [&](int v) { return std::abs(std::int64_t(lengths_[v]) - n) > e; }),
          c.end());
  std::sort(c.begin(), c.end(), [&](int x, int y) {
    return lengths_[x] != lengths_[y] ? lengths_[x] < lengths_[y] : x < y;
  });
  c.erase(std::unique(c.begin(), c.end()), c.end());
  for (int v : c)
    verify(v);
}

// Without an index: the length buckets n - e to n + e, in ascending length. All lengths of a
// bucket are equal, so the pair limit is fixed per bucket and the profile bound (half the
// profile distance never exceeds the edit distance) screens the bucket in one tight loop.
void EntrySearch::bucket_candidates(const SequenceGroup &group) {
  const std::int64_t e = group.edit_budget;
  if (e < 0)
    return;
  const int n = n_;
  const std::int64_t lo = std::max<std::int64_t>(INT_MIN, n - e);
  const std::int64_t hi = std::min<std::int64_t>(INT_MAX, n + e);
  const auto end = group.length_buckets.upper_bound(static_cast<int>(hi));
  for (auto it = group.length_buckets.lower_bound(static_cast<int>(lo)); it != end; ++it) {
    const std::vector<int> &bucket = it->second;
    const auto first = std::upper_bound(bucket.begin(), bucket.end(), after_);
    if (profile_ == nullptr || n > profile_max_length || it->first > profile_max_length) {
      for (auto v = first; v != bucket.end(); ++v)
        verify(*v);
      continue;
    }
    const int limit = scorer_.limit(n, it->first);
    if (limit < 0)
      continue;
    const std::int64_t max_profile = 2 * static_cast<std::int64_t>(limit);
    const ResidueProfile *profiles = target_.indexes->profiles.data();
    const ResidueProfile &query = *profile_;
    for (auto v = first; v != bucket.end(); ++v)
      if (profile_distance(query, profiles[*v]) <= max_profile)
        accept_if_within(*v);
  }
}

namespace {

// Rows are counted against the shared budget, and the stop request asked, every this many.
constexpr std::int64_t rows_per_check = 1 << 14;

// The rows of entry u: its own copies, linked when the pair check accepts a text against itself,
// then each match expanded to the members of both entries.

class EntryRows {
public:
  EntryRows(const SearchTarget &target, const MemberLists &members, bool star,
            SearchScratch &scratch, SizeBudget &row_budget)
      : target_(target), members_(members), star_(star), st_(scratch), search_(target, scratch),
        row_budget_(row_budget) {}

  // Enters the rows added since the last call in the budget shared by the threads, failing once
  // they are more than the result can hold; false once the region is stopping.
  bool count_rows(const std::vector<EdgeRow> &rows, bool final = false) {
    const std::int64_t added = static_cast<std::int64_t>(rows.size()) - counted_;
    if (added < (final ? 1 : rows_per_check))
      return true;
    counted_ = static_cast<std::int64_t>(rows.size());
    if (!row_budget_.add(added))
      throw std::runtime_error(too_many_rows(
          "fast_edge_list stopped searching at", row_budget_.used(),
          "lower `threshold`, or use `link_mode = \"star\"` where copies multiply the rows",
          team_count()));
    return !(st_.ws.stop != nullptr && st_.ws.stop->stop_requested(added));
  }

  void add(int u, std::vector<EdgeRow> &rows) {
    const char *s = target_.seqs->text(u);
    const int n = (*target_.lengths)[u];
    link_duplicates(u, s, n, rows);
    const std::vector<ResidueProfile> &profiles = target_.indexes->profiles;
    matches_.clear();
    search_.run(s, n, profiles.empty() ? nullptr : &profiles[u], target_.indexes->group_of[u], u,
                matches_);
    const int *pos = members_.positions.data();
    const std::size_t ub = members_.offsets[u], ue = members_.offsets[u + 1];
    for (const Match &m : matches_) {
      const std::size_t vb = members_.offsets[m.uid], ve = members_.offsets[m.uid + 1];
      if (star_) {
        rows.push_back({pos[ub], pos[vb], m.dist});
        continue;
      }
      for (std::size_t x = ub; x < ue; ++x) {
        for (std::size_t y = vb; y < ve; ++y)
          rows.push_back({pos[x], pos[y], m.dist});
        if (!count_rows(rows))
          return;
      }
    }
    count_rows(rows);
  }

private:
  void link_duplicates(int u, const char *s, int n, std::vector<EdgeRow> &rows) {
    const std::size_t first = members_.offsets[u], last = members_.offsets[u + 1];
    if (last - first < 2)
      return;
    double r;
    if (!target_.scorer->evaluate(s, n, s, n, st_.ws, r))
      return;
    const int *pos = members_.positions.data();
    if (star_) {
      for (std::size_t j = first + 1; j < last; ++j)
        rows.push_back({pos[first], pos[j], r});
      return;
    }
    for (std::size_t j = first; j < last; ++j) {
      for (std::size_t m = j + 1; m < last; ++m)
        rows.push_back({pos[j], pos[m], r});
      if (!count_rows(rows))
        return;
    }
  }

  const SearchTarget &target_;
  const MemberLists &members_;
  const bool star_;
  SearchScratch &st_;
  EntrySearch search_;
  std::vector<Match> matches_;
  SizeBudget &row_budget_;
  std::int64_t counted_ = 0; // rows of the current chunk's buffer already in the budget
};

// Work of the search for the team size: every pair's cells for the metrics that check all
// pairs, else a nominal cost per entry for the indexed lookups.
std::int64_t search_work(const SearchTarget &target) {
  if (describe(target.scorer->metric).candidates != CandidateRule::all_pairs)
    return static_cast<std::int64_t>(target.lengths->size()) * 2048;
  double bytes = 0;
  for (int len : *target.lengths)
    bytes += len + 1;
  return bytes * bytes / 2 > 9e18 ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(bytes * bytes / 2);
}

// Work that justifies one more thread: about a millisecond.
constexpr std::int64_t work_per_thread = 1 << 20;

} // namespace

// Chunk c covers uids 32c to 32c + 31 and writes only chunk_rows[c].
std::vector<std::vector<EdgeRow>> search_edges(const SearchTarget &target,
                                               const MemberLists &members, bool star_links) {
  const int unique_count = static_cast<int>(target.lengths->size());
  const int chunks =
      static_cast<int>((static_cast<std::int64_t>(unique_count) + chunk_size - 1) / chunk_size);
  std::vector<std::vector<EdgeRow>> chunk_rows(static_cast<std::size_t>(chunks));
  RegionGuard guard;
  const int team = team_size(default_team_request(), search_work(target), work_per_thread);
  SizeBudget row_budget(edge_row_limit(team));
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    SearchScratch st;
    RegionGuard::ThreadStop stop = guard.for_thread(t);
    st.ws.stop = &stop;
#pragma omp for schedule(dynamic, 1) nowait
    for (int c = 0; c < chunks; ++c) {
      guard.attempt([&] {
        EntryRows entry_rows(target, members, star_links, st, row_budget);
        const int end = static_cast<int>(
            std::min<std::int64_t>(unique_count, static_cast<std::int64_t>(c + 1) * chunk_size));
        // An interrupted or failed search returns no rows, so a chunk may stop half-way.
        for (int u = c * chunk_size; u < end && !guard.stop_requested(t); ++u)
          entry_rows.add(u, chunk_rows[c]);
        entry_rows.count_rows(chunk_rows[c], true);
      });
    }
    guard.finish(t, team_count());
  }
  memory_context(
      [&] {
        return "fast_edge_list ran out of memory while searching " + std::to_string(unique_count) +
               " unique sequences (" + std::to_string(row_budget.used()) +
               " rows so far); lower `threshold`.";
      },
      [&] { guard.rethrow(); });
  return chunk_rows;
}
