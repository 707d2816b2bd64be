// Components without rows. The union-find over unique entries is shared by the workers of the
// search regions: a root is linked below a smaller root by compare-and-swap, so a parent always
// has a smaller index than its child and no cycle can form, and finds halve their paths by
// compare-and-swap too, which only ever points a node to one of its ancestors. Each thread
// remembers the entries it has seen matched in a flag of the entry (one byte, written only from
// 0 to 1). After the regions, R's thread numbers the components by their first position, as
// cluster_components numbers those of an edge list.

#include "edge_components.h"

#include "region_failure.h"
#include "stage_profile.h"
#include "team_policy.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace {

class SharedSets {
public:
  explicit SharedSets(int n)
      : parent_(new std::atomic<int>[static_cast<std::size_t>(n)]),
        matched_(new std::atomic<unsigned char>[static_cast<std::size_t>(n)]) {
    for (int v = 0; v < n; ++v) {
      parent_[v].store(v, std::memory_order_relaxed);
      matched_[v].store(0, std::memory_order_relaxed);
    }
  }

  int find(int v) {
    for (;;) {
      int p = parent_[v].load(std::memory_order_relaxed);
      if (p == v)
        return v;
      const int gp = parent_[p].load(std::memory_order_relaxed);
      if (gp != p)
        parent_[v].compare_exchange_weak(p, gp, std::memory_order_relaxed);
      v = gp;
    }
  }

  void join(int a, int b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b)
        return;
      if (a < b)
        std::swap(a, b);
      int expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_relaxed))
        return;
    }
  }

  void mark(int v) {
    if (matched_[v].load(std::memory_order_relaxed) == 0)
      matched_[v].store(1, std::memory_order_relaxed);
  }
  bool matched(int v) const { return matched_[v].load(std::memory_order_relaxed) != 0; }

private:
  std::unique_ptr<std::atomic<int>[]> parent_;
  std::unique_ptr<std::atomic<unsigned char>[]> matched_;
};

// Joins query entry u with target entry `offset + v` for every match.
class JoiningSink final : public MatchSink {
public:
  JoiningSink(SharedSets &sets, int offset) : sets_(sets), offset_(offset) {}
  void take(int, int u, const std::vector<Match> &matches) override {
    sets_.mark(u);
    for (const Match &m : matches) {
      sets_.mark(offset_ + m.uid);
      sets_.join(u, offset_ + m.uid);
    }
  }

private:
  SharedSets &sets_;
  int offset_;
};

// Work of one entry's pair check against itself or of one position, for the team size.
constexpr std::int64_t entries_per_thread = 1 << 14;

// Whether the copies of each entry are linked to each other: the pair check accepts the text
// against itself (only asked where there are copies).
std::vector<unsigned char> linked_copies(const SearchTarget &target, const MemberLists &members,
                                         RegionFailure &guard) {
  const int count = static_cast<int>(target.lengths->size());
  std::vector<unsigned char> linked(static_cast<std::size_t>(count), 0);
  const int team = team_for(default_team_request(), count, entries_per_thread);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    RegionFailure::ThreadStop stop = guard.for_thread(t);
    DpWorkspace ws;
    ws.stop = &stop;
#pragma omp for schedule(dynamic, 1024) nowait
    for (int u = 0; u < count; ++u) {
      if (guard.stopped() || members.offsets[u + 1] - members.offsets[u] < 2)
        continue;
      guard.attempt([&] {
        double r;
        const char *s = target.seqs->text(u);
        const int n = (*target.lengths)[u];
        linked[u] = target.scorer->evaluate(s, n, s, n, ws, r) ? 1 : 0;
      });
    }
    guard.finish(t, team_count());
  }
  guard.rethrow();
  return linked;
}

// The component numbers of the positions, where position p lies in the set of entry node_of[p],
// or alone where that is -1. node_of becomes the membership.
Components number_components(SharedSets &sets, int entries, std::vector<int> &&node_of) {
  const int positions = static_cast<int>(node_of.size());
  Components out;
  std::vector<int> root(static_cast<std::size_t>(entries));
  const int team = team_for(default_team_request(), entries, entries_per_thread);
#pragma omp parallel for schedule(static) num_threads(team)
  for (int u = 0; u < entries; ++u)
    root[u] = sets.find(u);
  // Entries are numbered by their root as first met; a lone position makes a number of its own.
  std::vector<int> number(static_cast<std::size_t>(entries), 0);
  for (int p = 0; p < positions; ++p) {
    const int node = node_of[p];
    int n = node >= 0 ? number[root[node]] : 0;
    if (n == 0) {
      out.sizes.push_back(0);
      n = static_cast<int>(out.sizes.size());
      if (node >= 0)
        number[root[node]] = n;
    }
    node_of[p] = n;
    ++out.sizes[n - 1];
  }
  out.membership = std::move(node_of);
  return out;
}

// Files the copies of each entry u under node base + u: the first copy always, the others when
// attached(u), else each alone (-1).
template <class Attached>
void place_copies(const MemberLists &members, int base, int position_base,
                  std::vector<int> &node_of, const Attached &attached) {
  const int count = static_cast<int>(members.offsets.size()) - 1;
  const int team = team_for(default_team_request(), count, entries_per_thread);
#pragma omp parallel for schedule(static) num_threads(team)
  for (int u = 0; u < count; ++u) {
    const std::size_t b = members.offsets[u], e = members.offsets[u + 1];
    const bool whole = e - b < 2 || attached(u);
    for (std::size_t j = b; j < e; ++j)
      node_of[position_base + members.positions[j]] = j == b || whole ? base + u : -1;
  }
}

} // namespace

Components one_set_components(const SearchTarget &target, const MemberLists &members, int positions,
                              bool star_links, RegionFailure &guard, SearchProgress *progress,
                              const SearchDone &searched) {
  const CandidateIndexes &ix = *target.indexes;
  const int count = static_cast<int>(target.lengths->size());
  SharedSets sets(count);
  {
    const QueryEntries self{target.seqs, target.lengths, &ix.group_of,
                            ix.profiles.empty() ? nullptr : &ix.profiles, true};
    JoiningSink sink(sets, 0);
    search_each(target, self, guard, sink, progress);
    guard.rethrow();
  }
  if (searched)
    searched();
  const std::vector<unsigned char> linked = linked_copies(target, members, guard);
  // Under "all" every copy of an entry with a partner meets every copy of the partner; under
  // "star" only the first copy does.
  std::vector<int> node_of(static_cast<std::size_t>(positions), -1);
  place_copies(members, 0, 0, node_of,
               [&](int u) { return linked[u] != 0 || (!star_links && sets.matched(u)); });
  Components out = number_components(sets, count, std::move(node_of));
  stage_done("components");
  return out;
}

Components query_target_components(const SearchTarget &target, const MemberLists &target_members,
                                   int target_positions, const QuerySet &queries,
                                   const MemberLists &query_members, int query_positions,
                                   bool star_links, RegionFailure &guard, SearchProgress *progress,
                                   const SearchDone &searched) {
  const int query_count = static_cast<int>(queries.lengths->size());
  const int target_count = static_cast<int>(target.lengths->size());
  const int entries = query_count + target_count;
  SharedSets sets(entries);
  {
    const QueryEntries searched_queries{queries.seqs, queries.lengths, queries.groups, nullptr,
                                        false};
    JoiningSink sink(sets, query_count);
    search_each(target, searched_queries, guard, sink, progress);
    guard.rethrow();
  }
  if (searched)
    searched();
  // No pair joins two positions of one set, so copies are joined only through their partners.
  std::vector<int> node_of(static_cast<std::size_t>(query_positions) + target_positions, -1);
  place_copies(query_members, 0, 0, node_of, [&](int u) { return !star_links && sets.matched(u); });
  place_copies(target_members, query_count, query_positions, node_of,
               [&](int v) { return !star_links && sets.matched(query_count + v); });
  Components out = number_components(sets, entries, std::move(node_of));
  stage_done("components");
  return out;
}

Components singleton_components(int positions) {
  Components out;
  out.membership.resize(static_cast<std::size_t>(positions));
  out.sizes.assign(static_cast<std::size_t>(positions), 1);
  for (int p = 0; p < positions; ++p)
    out.membership[p] = p + 1;
  return out;
}
