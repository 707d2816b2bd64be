// The rows of a search: the matches of each chunk expanded into rows {i, k, dist}, for one set
// (each entry's own copies, then its matches, each to the members of both) or for queries
// against a target (each query entry's matches to the target positions of their copies). Both
// run in the expansion region of edge_search.h, one chunk per item, and count their rows against
// one budget shared by the team, so a result that cannot be held stops the search as soon as it
// is known, in the caller's words. Each chunk writes only its own buffer.

#include "edge_rows.h"

#include "memory_budget.h"
#include "region_failure.h"
#include "team_policy.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The rows found so far by the team against what the result can hold.
struct RowBudget {
  SizeBudget rows;
  const CallerWords *words;
};

// Residue profiles of query entries that justify one more thread.
constexpr std::int64_t profiles_per_thread = 1 << 14;

// Entries that justify one more thread when their copies' rows are counted.
constexpr std::int64_t entries_per_thread = 1 << 16;

// Result rows that justify one more thread when they are written into the R columns.
constexpr std::int64_t rows_per_thread = 1 << 16;

// Rows are counted against the shared budget, and the stop request asked, every this many.
constexpr std::int64_t rows_per_check = 1 << 14;

// Enters the rows added since the last call in the budget shared by the threads, failing once
// they are more than the result can hold; false once the region is stopping.
bool count_rows(const std::vector<EdgeRow> &rows, std::int64_t &counted, RowBudget &budget,
                StopCheck *stop, bool final = false) {
  const std::int64_t added = static_cast<std::int64_t>(rows.size()) - counted;
  if (added < (final ? 1 : rows_per_check))
    return true;
  counted = static_cast<std::int64_t>(rows.size());
  if (!budget.rows.add(added))
    throw std::runtime_error(row_limit_message(*budget.words, budget.rows.used()));
  return !(stop != nullptr && stop->stop_requested(added));
}

// The rows of one chunk of the one-set search: for each entry, its own copies, linked when the
// pair check accepts a text against itself, then each match expanded to the members of both.
void expand_rows(const SearchTarget &target, const MemberLists &members, bool star, int first,
                 int end, const std::vector<PairMatch> &matches, DpWorkspace &ws,
                 std::vector<EdgeRow> &rows, RowBudget &budget) {
  const int *pos = members.positions.data();
  std::int64_t counted = 0;
  std::size_t next = 0;
  for (int u = first; u < end; ++u) {
    const std::size_t ub = members.offsets[u], ue = members.offsets[u + 1];
    double r;
    if (ue - ub >= 2 &&
        target.scorer->evaluate(target.seqs->text(u), (*target.lengths)[u], target.seqs->text(u),
                                (*target.lengths)[u], ws, r)) {
      if (star) {
        for (std::size_t j = ub + 1; j < ue; ++j)
          rows.push_back({pos[ub], pos[j], r});
      } else {
        for (std::size_t j = ub; j < ue; ++j) {
          for (std::size_t m = j + 1; m < ue; ++m)
            rows.push_back({pos[j], pos[m], r});
          if (!count_rows(rows, counted, budget, ws.stop))
            return;
        }
      }
    }
    for (; next < matches.size() && matches[next].u == u; ++next) {
      const PairMatch &m = matches[next];
      const std::size_t vb = members.offsets[m.v], ve = members.offsets[m.v + 1];
      if (star) {
        rows.push_back({pos[ub], pos[vb], m.dist});
        continue;
      }
      for (std::size_t x = ub; x < ue; ++x) {
        for (std::size_t y = vb; y < ve; ++y)
          rows.push_back({pos[x], pos[y], m.dist});
        if (!count_rows(rows, counted, budget, ws.stop))
          return;
      }
    }
    if (!count_rows(rows, counted, budget, ws.stop))
      return;
  }
  count_rows(rows, counted, budget, ws.stop, true);
}

// After the expansion region: running out of memory in it becomes an error saying how far the
// search got.
void rethrow_search(const SearchTarget &target, const RowBudget &budget, RegionFailure &guard) {
  memory_context(
      [&] {
        return std::string(target.words->out_of_memory) + " while searching " +
               std::to_string(target.lengths->size()) + " unique sequences (" +
               std::to_string(budget.rows.used()) + " rows so far); lower " + target.words->limit +
               ".";
      },
      [&] { guard.rethrow(); });
}

} // namespace

std::vector<std::vector<PairMatch>>
one_set_matches(const SearchTarget &target, RegionFailure &guard, SearchProgress *progress) {
  const CandidateIndexes &ix = *target.indexes;
  const QueryEntries self{target.seqs, target.lengths, &ix.group_of,
                          ix.profiles.empty() ? nullptr : &ix.profiles, true};
  return search_matches(target, self, guard, progress);
}

std::vector<std::vector<EdgeRow>> one_set_edges(const SearchTarget &target,
                                                const MemberLists &members, bool star_links,
                                                std::vector<std::vector<PairMatch>> &chunk_matches,
                                                RegionFailure &guard) {
  const int count = static_cast<int>(target.lengths->size());
  RowBudget row_budget{SizeBudget(edge_row_limit(expansion_team(count))), target.words};
  std::vector<std::vector<EdgeRow>> chunk_rows = expand_matches(
      count, chunk_matches, guard,
      [&](int first, int end, const std::vector<PairMatch> &matches, DpWorkspace &ws,
          std::vector<EdgeRow> &rows) {
        expand_rows(target, members, star_links, first, end, matches, ws, rows, row_budget);
      });
  rethrow_search(target, row_budget, guard);
  return chunk_rows;
}

std::vector<std::vector<EdgeRow>> search_queries(const SearchTarget &target,
                                                 const MemberLists &target_members,
                                                 const QuerySet &queries, bool star_links,
                                                 RegionFailure &guard, SearchProgress *progress) {
  const int count = static_cast<int>(queries.lengths->size());
  const QueryEntries entries{queries.seqs, queries.lengths, queries.groups, nullptr, false};
  std::vector<std::vector<PairMatch>> chunk_matches =
      search_matches(target, entries, guard, progress);
  return query_rows(count, chunk_matches, target, target_members, star_links, guard);
}

std::vector<std::vector<EdgeRow>> query_rows(int count,
                                             std::vector<std::vector<PairMatch>> &chunk_matches,
                                             const SearchTarget &target,
                                             const MemberLists &target_members, bool star_links,
                                             RegionFailure &guard) {
  RowBudget row_budget{SizeBudget(edge_row_limit(expansion_team(count))), target.words};
  std::vector<std::vector<EdgeRow>> chunk_rows =
      expand_matches(count, chunk_matches, guard,
                     [&](int, int, const std::vector<PairMatch> &matches, DpWorkspace &ws,
                         std::vector<EdgeRow> &rows) {
                       const int *pos = target_members.positions.data();
                       std::int64_t counted = 0;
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
                         if (!count_rows(rows, counted, row_budget, ws.stop))
                           return;
                       }
                       count_rows(rows, counted, row_budget, ws.stop, true);
                     });
  rethrow_search(target, row_budget, guard);
  return chunk_rows;
}

// Each entry's rows are a whole number far below 2^53, so the sum is exact in any order.
double copy_rows(const UniqueEntries &entries, bool star) {
  const std::int64_t count = static_cast<std::int64_t>(entries.lengths.size());
  const int team = team_for(default_team_request(), count, entries_per_thread);
  double rows = 0;
#pragma omp parallel for schedule(static) num_threads(team) reduction(+ : rows)
  for (std::int64_t u = 0; u < count; ++u) {
    const double c =
        static_cast<double>(entries.members.offsets[u + 1] - entries.members.offsets[u]);
    if (entries.lengths[u] > 0 && c > 1)
      rows += star ? c - 1 : c * (c - 1) / 2;
  }
  return rows;
}

std::int64_t checked_copy_rows(const UniqueEntries &entries, const PairScorer &scorer,
                               std::int64_t limit) {
  const std::vector<std::size_t> &offsets = entries.members.offsets;
  auto pairs_of = [&](std::size_t u) {
    const std::int64_t m = static_cast<std::int64_t>(offsets[u + 1] - offsets[u]);
    return m * (m - 1) / 2;
  };
  std::int64_t possible = 0;
  for (std::size_t u = 0; u + 1 < offsets.size(); ++u)
    possible += pairs_of(u);
  if (possible <= limit)
    return possible;
  // Only now is the pair check worth running on the entries with copies.
  DpWorkspace ws;
  std::int64_t rows = 0;
  for (std::size_t u = 0; u + 1 < offsets.size(); ++u) {
    double r;
    const int len = entries.lengths[u];
    if (pairs_of(u) > 0 &&
        scorer.evaluate(entries.seqs.text(u), len, entries.seqs.text(u), len, ws, r))
      rows += pairs_of(u);
  }
  return rows;
}

namespace {

inline std::uint64_t entry_key(const UniqueEntries &e, int u) {
  return mix64(hash_bytes(e.seqs.text(u), static_cast<std::size_t>(e.lengths[u])) ^
               (static_cast<std::uint64_t>(e.group_of_uid[u] + 1) * 0x9E3779B97F4A7C15ULL));
}

// The entries of one set keyed for lookups: the keys dealt by their top bits into partitions,
// each sorted on its own thread, so that a lookup searches its key's partition alone.
struct KeyedEntries {
  static constexpr int bits = 8;
  static constexpr int partitions = 1 << bits;
  std::vector<std::pair<std::uint64_t, int>> keyed;
  std::vector<std::size_t> start; // partition p holds keyed[start[p], start[p + 1])
  // A bit per slot of the keys' low bits, about 16 slots a key: most entries looked up have no
  // identical entry, and one read of this small array tells so.
  std::vector<std::uint64_t> present;
  std::uint64_t present_mask = 0;

  static int partition_of(std::uint64_t key) { return static_cast<int>(key >> (64 - bits)); }

  KeyedEntries(const UniqueEntries &e, int team) : start(partitions + 1, 0) {
    const int count = static_cast<int>(e.lengths.size());
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(count));
#pragma omp parallel for schedule(static) num_threads(team)
    for (int v = 0; v < count; ++v)
      keys[v] = entry_key(e, v);
    std::size_t slots = 64;
    while (slots < 16 * static_cast<std::size_t>(count))
      slots <<= 1;
    present.assign(slots / 64, 0);
    present_mask = slots - 1;
#pragma omp parallel for schedule(static) num_threads(team)
    for (int v = 0; v < count; ++v) {
      const std::uint64_t slot = keys[v] & present_mask;
      __atomic_fetch_or(&present[slot >> 6], std::uint64_t(1) << (slot & 63), __ATOMIC_RELAXED);
    }
    // Each block of entries counts its keys per partition, then files them at its own offsets.
    const int blocks = std::max(1, std::min(count, team * 4));
    const auto block_begin = [&](int b) {
      return static_cast<int>(static_cast<std::int64_t>(count) * b / blocks);
    };
    std::vector<std::size_t> next(static_cast<std::size_t>(blocks) * partitions, 0);
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int b = 0; b < blocks; ++b) {
      std::size_t *tally = &next[static_cast<std::size_t>(b) * partitions];
      for (int v = block_begin(b), end = block_begin(b + 1); v < end; ++v)
        ++tally[partition_of(keys[v])];
    }
    std::size_t at = 0;
    for (int p = 0; p < partitions; ++p) {
      start[p] = at;
      for (int b = 0; b < blocks; ++b) {
        std::size_t &c = next[static_cast<std::size_t>(b) * partitions + p];
        const std::size_t here = c;
        c = at;
        at += here;
      }
    }
    start[partitions] = keys.size();
    keyed.resize(keys.size());
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int b = 0; b < blocks; ++b) {
      std::size_t *place = &next[static_cast<std::size_t>(b) * partitions];
      for (int v = block_begin(b), end = block_begin(b + 1); v < end; ++v)
        keyed[place[partition_of(keys[v])]++] = {keys[v], v};
    }
    std::vector<std::uint64_t>().swap(keys);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int p = 0; p < partitions; ++p)
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(start[p]),
                keyed.begin() + static_cast<std::ptrdiff_t>(start[p + 1]));
  }

  // The entry of `keys_of` identical to entry u of `e` (same text, same label group), or -1.
  int find(const UniqueEntries &e, int u, const UniqueEntries &keys_of) const {
    const std::uint64_t key = entry_key(e, u);
    const std::uint64_t slot = key & present_mask;
    if (((present[slot >> 6] >> (slot & 63)) & 1) == 0)
      return -1;
    const int p = partition_of(key);
    const int len = e.lengths[u];
    const auto end = keyed.begin() + static_cast<std::ptrdiff_t>(start[p + 1]);
    for (auto it = std::lower_bound(keyed.begin() + static_cast<std::ptrdiff_t>(start[p]), end,
                                    std::make_pair(key, INT_MIN));
         it != end && it->first == key; ++it) {
      const int v = it->second;
      if (keys_of.group_of_uid[v] == e.group_of_uid[u] && keys_of.lengths[v] == len &&
          same_bytes(keys_of.seqs.text(v), e.seqs.text(u), static_cast<std::size_t>(len)))
        return v;
    }
    return -1;
  }
};

} // namespace

// The smaller set is keyed and the larger one looks its entries up in it. Entries are unique
// within a set, so each entry has at most one identical entry in the other set, and the pairs
// of identical entries are the same whichever side looks them up.
double shared_copy_rows(const UniqueEntries &queries, const UniqueEntries &target, bool star) {
  const int target_count = static_cast<int>(target.lengths.size());
  const int query_count = static_cast<int>(queries.lengths.size());
  const int team =
      team_for(default_team_request(), static_cast<std::int64_t>(target_count) + query_count,
               profiles_per_thread);
  const bool key_queries = query_count < target_count;
  const UniqueEntries &keyed_set = key_queries ? queries : target;
  const UniqueEntries &looking = key_queries ? target : queries;
  const KeyedEntries keys(keyed_set, team);
  const int looking_count = static_cast<int>(looking.lengths.size());
  double rows = 0;
#pragma omp parallel for schedule(static) num_threads(team) reduction(+ : rows)
  for (int u = 0; u < looking_count; ++u) {
    if (looking.lengths[u] == 0 || looking.group_of_uid[u] < 0)
      continue;
    const int v = keys.find(looking, u, keyed_set);
    if (v < 0)
      continue;
    const int q = key_queries ? v : u;
    const int t = key_queries ? u : v;
    const double cq =
        static_cast<double>(queries.members.offsets[q + 1] - queries.members.offsets[q]);
    const double cv =
        static_cast<double>(target.members.offsets[t + 1] - target.members.offsets[t]);
    rows += star ? 1 : cq * cv;
  }
  return rows;
}

QueryRowLayout::QueryRowLayout(const std::vector<std::vector<EdgeRow>> &chunk_rows,
                               const MemberLists &queries, int positions, bool star)
    : queries_(queries), star_(star) {
  const int query_count = static_cast<int>(queries.offsets.size()) - 1;
  const int chunks = static_cast<int>(chunk_rows.size());
  // The rows of query entry q start at first_row_[q]; a chunk holds its entries' rows in order,
  // so each chunk counts its own entries' rows.
  row_count_.assign(static_cast<std::size_t>(query_count), 0);
  first_row_.assign(static_cast<std::size_t>(query_count), nullptr);
  entry_of_.resize(static_cast<std::size_t>(positions));
  const int team = team_for(default_team_request(), positions, profiles_per_thread);
  double total = 0;
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(dynamic, 64) reduction(+ : total)
    for (int c = 0; c < chunks; ++c) {
      for (const EdgeRow &row : chunk_rows[c])
        ++row_count_[row.i];
      const EdgeRow *at = chunk_rows[c].data();
      const int end = std::min<int>(query_count, (c + 1) * chunk_size);
      for (int q = c * chunk_size; q < end; ++q) {
        first_row_[q] = at;
        at += row_count_[q];
        const std::size_t copies = queries.offsets[q + 1] - queries.offsets[q];
        total += static_cast<double>(row_count_[q]) * static_cast<double>(star ? 1 : copies);
      }
    }
#pragma omp for schedule(static)
    for (int q = 0; q < query_count; ++q)
      for (std::size_t m = queries.offsets[q]; m < queries.offsets[q + 1]; ++m)
        entry_of_[queries.positions[m]] = q;
  }
  total_ = total;
  // Under star only the first copy of a query entry has rows.
  position_start_.assign(static_cast<std::size_t>(positions) + 1, 0);
  for (int p = 0; p < positions; ++p) {
    const int q = entry_of_[p];
    const bool has_rows = !star || queries.positions[queries.offsets[q]] == p;
    position_start_[p + 1] = position_start_[p] + (has_rows ? row_count_[q] : 0);
  }
}

int QueryRowLayout::fill_team() const {
  return team_for(default_team_request(), static_cast<std::int64_t>(total_), rows_per_thread);
}

// The first row of each query position by a prefix over the positions, then the positions in
// parallel, each writing its own rows.
void QueryRowLayout::fill(int *from, int *to, double *distance, int base, int team) const {
  const int positions = static_cast<int>(entry_of_.size());
#pragma omp parallel for schedule(dynamic, 4096) num_threads(team)
  for (int p = 0; p < positions; ++p) {
    const std::size_t count = position_start_[p + 1] - position_start_[p];
    const EdgeRow *row = first_row_[entry_of_[p]];
    for (std::size_t j = 0, r = position_start_[p]; j < count; ++j, ++r) {
      from[r] = p + base;
      to[r] = row[j].k + base;
      distance[r] = row[j].dist;
    }
  }
}

int row_fill_team(std::size_t rows) {
  return team_for(default_team_request(), static_cast<std::int64_t>(rows), rows_per_thread);
}

std::vector<std::size_t> chunk_starts(const std::vector<std::vector<EdgeRow>> &chunk_rows) {
  std::vector<std::size_t> start(chunk_rows.size() + 1, 0);
  for (std::size_t c = 0; c < chunk_rows.size(); ++c)
    start[c + 1] = start[c] + chunk_rows[c].size();
  return start;
}

void fill_chunk_rows(std::vector<std::vector<EdgeRow>> &chunk_rows,
                     const std::vector<std::size_t> &start, int *from, int *to, double *distance,
                     int base, int team) {
  const int chunks = static_cast<int>(chunk_rows.size());
#pragma omp parallel for schedule(dynamic, 16) num_threads(team)
  for (int c = 0; c < chunks; ++c) {
    std::size_t r = start[c];
    for (const EdgeRow &row : chunk_rows[c]) {
      from[r] = row.i + base;
      to[r] = row.k + base;
      distance[r] = row.dist;
      ++r;
    }
    std::vector<EdgeRow>().swap(chunk_rows[c]);
  }
}

SortedPairRows::SortedPairRows(const std::vector<std::vector<EdgeRow>> &chunk_rows, int positions,
                               int team)
    : team_(team), end_(static_cast<std::size_t>(positions) + 1),
      block_rows_(static_cast<std::size_t>(team) + 1) {
  const int chunks = static_cast<int>(chunk_rows.size());
  const std::size_t size = end_.size();
  std::uint32_t *count = end_.data();
  // Rows per lower position, in end_[p + 1]; their running sums then give each position's start.
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(static)
    for (std::size_t p = 0; p < size; ++p)
      count[p] = 0;
#pragma omp for schedule(dynamic, 16)
    for (int c = 0; c < chunks; ++c) {
      for (const EdgeRow &row : chunk_rows[c]) {
        const int lower = std::min(row.i, row.k);
#pragma omp atomic
        ++count[lower + 1];
      }
    }
  }
  std::uint32_t longest = 0;
  for (std::size_t p = 1; p < size; ++p)
    longest = std::max(longest, count[p]);
  sort_room_ = std::min<std::uint32_t>(longest, sort_room_limit);
  sort_rows_.resize(static_cast<std::size_t>(team) * sort_room_);
  if (longest > sort_room_)
    long_rows_.resize(longest);
  running_sums(count, size, block_rows_, team);
}

void SortedPairRows::fill(std::vector<std::vector<EdgeRow>> &chunk_rows, int *from, int *to,
                          double *distance, int base) {
  const int chunks = static_cast<int>(chunk_rows.size());
  std::uint32_t *next = end_.data();
  // Each row's partner and distance to the next free slot of its lower position, in the result
  // columns themselves; a position's rows end up in any order, which the sort below settles.
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_)
  for (int c = 0; c < chunks; ++c) {
    for (const EdgeRow &row : chunk_rows[c]) {
      const int lower = std::min(row.i, row.k);
      std::uint32_t slot;
#pragma omp atomic capture
      slot = next[lower]++;
      to[slot] = std::max(row.i, row.k);
      distance[slot] = row.dist;
    }
    std::vector<EdgeRow>().swap(chunk_rows[c]);
  }
  // next[p] is now the end of position p's rows, and so the start of position p + 1's.
  const int positions = static_cast<int>(end_.size()) - 1;
  // Each position's rows sorted through room of their own: the thread's, or one shared room for
  // the few positions with more rows than that, sorted after the region.
  auto sort_position = [&](int p, Partner *room) {
    const std::uint32_t first = p == 0 ? 0 : next[p - 1], last = next[p];
    for (std::uint32_t r = first; r < last; ++r)
      room[r - first] = Partner{to[r], distance[r]};
    std::sort(room, room + (last - first),
              [](const Partner &a, const Partner &b) { return a.position < b.position; });
    for (std::uint32_t r = first; r < last; ++r) {
      from[r] = p + base;
      to[r] = room[r - first].position + base;
      distance[r] = room[r - first].distance;
    }
  };
  auto rows_of = [&](int p) { return next[p] - (p == 0 ? 0 : next[p - 1]); };
#pragma omp parallel num_threads(team_)
  {
    Partner *room = sort_rows_.data() + static_cast<std::size_t>(thread_number()) * sort_room_;
#pragma omp for schedule(dynamic, 4096)
    for (int p = 0; p < positions; ++p)
      if (rows_of(p) <= sort_room_)
        sort_position(p, room);
  }
  if (!long_rows_.empty())
    for (int p = 0; p < positions; ++p)
      if (rows_of(p) > sort_room_)
        sort_position(p, long_rows_.data());
}
