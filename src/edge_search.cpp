// The search regions of the edge list. Chunks of 32 entries are handed out one at a time,
// first for the candidates that need no deletion pass, then once per indexed length band after
// its postings are built (edge_index.cpp, in regions of its own); each accepted pair goes to the
// match buffer of its chunk. The one-set and the query against target searches share these
// regions; a last region sorts each chunk's matches and hands them to the rows code
// (edge_rows.cpp). Workers read the target, its indexes and the pair check, and write only their
// chunk's buffers. Only thread 0 asks the host to stop: between two entries, inside long
// alignments, every few thousand rows of a large group of copies, and while the other threads
// finish their last items. Each region runs on team_for(): bounded by what can run and its work.

#include "edge_search.h"

#include "memory_budget.h"
#include "receptor_distances.h"
#include "region_failure.h"
#include "stage_profile.h"
#include "team_policy.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Postings of at most this many words (4 MB) are taken to stay in cache during a search.
constexpr std::size_t cached_postings = std::size_t(1) << 19;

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

void EntrySearch::start(const char *s, int n, const ResidueProfile *profile, int after,
                        std::vector<Match> &matches) {
  s_ = s;
  n_ = n;
  profile_ = profile;
  after_ = after;
  matches_ = &matches;
  pattern_ready_ = false;
}

void EntrySearch::run(const char *s, int n, const ResidueProfile *profile, int g, int after,
                      std::vector<Match> &matches) {
  start(s, n, profile, after, matches);
  const SequenceGroup &group = target_.indexes->groups[g];
  switch (describe(scorer_.metric).candidates) {
  case CandidateRule::all_pairs:
    verify_tail(group.uids);
    break;
  case CandidateRule::length_window:
    window_candidates(group);
    break;
  case CandidateRule::segments:
    segment_candidates(g);
    break;
  case CandidateRule::deletions:
    if (group.scans_buckets)
      bucket_candidates(group);
    break;
  }
}

void EntrySearch::run_pass(const DeletionPass &pass, const char *s, int n,
                           const ResidueProfile *profile, int g, int after,
                           std::vector<Match> &matches) {
  if (!takes_part(pass, n))
    return;
  start(s, n, profile, after, matches);
  // Strings that share a hash share a posting list, so one lookup per distinct hash finds
  // every candidate; ascending hashes also visit the postings in memory order.
  std::vector<std::uint64_t> &keys = st_.variants.hashes;
  keys.clear();
  add_deletion_variants(s, n, n - pass.variant_length, group_salt(g), st_.variants);
  // Postings that stay in cache are looked up as the variants come: a repeated variant only
  // repeats candidates, which are dropped below.
  if (pass.variants.words.size() > cached_postings) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  pass.variants.find_many(keys, after, st_.found);
  // Only pairs of this band: the longer text has the band's length and the shorter one at
  // least the variant length. A shared hash across groups or bands is dropped here.
  const std::vector<int> &group_of = target_.indexes->group_of;
  std::vector<int> &c = st_.candidates;
  c.clear();
  for (const PostingIndex::Range &range : st_.found) {
    for (const std::uint64_t *w = range.first; w != range.second; ++w) {
      const int v = PostingIndex::uid_of(*w);
      const int b = lengths_[v];
      if (std::max(n, b) == pass.band && b >= pass.variant_length && group_of[v] == g)
        c.push_back(v);
    }
  }
  verify_candidates();
}

void EntrySearch::verify(int v) {
  const int la = n_, lb = lengths_[v];
  // Half the profile distance bounds the edit distance from below, so this never drops a
  // pair the check would accept.
  if (screens() && la <= profile_max_length && lb <= profile_max_length) {
    const int bound = (profile_distance(*query_profile(), target_.indexes->profiles[v]) + 1) / 2;
    if (bound > scorer_.limit(la, lb))
      return;
  }
  accept_if_within(v);
}

const ResidueProfile *EntrySearch::query_profile() {
  if (profile_ == nullptr && makes_profiles_) {
    made_profile_ = residue_profile(s_, n_);
    profile_ = &made_profile_;
  }
  return profile_;
}

void EntrySearch::accept_if_within(int v) {
  double r;
  if (!pattern_ready_ && LevenshteinPattern::serves(scorer_, n_)) {
    pattern_.set(s_, n_);
    pattern_ready_ = true;
  }
  if (pattern_ready_ ? scorer_.evaluate(pattern_, seqs_.text(v), lengths_[v], r)
                     : scorer_.evaluate(s_, n_, seqs_.text(v), lengths_[v], st_.ws, r))
    matches_->push_back({v, r});
}

void EntrySearch::verify_tail(const std::vector<int> &uids) {
  for (auto it = std::upper_bound(uids.begin(), uids.end(), after_); it != uids.end(); ++it)
    verify(*it);
}

// The buckets of lengths within the metric's bound on the length difference of a pair. TCRdist
// reads each bucket's packed texts in order; the alignment distance finds its self scores by
// the entries' own texts.
void EntrySearch::window_candidates(const SequenceGroup &group) {
  const FieldDistance &field = *scorer_.field;
  const std::int64_t reach = field.max_length_gap();
  const std::int64_t lo = std::max<std::int64_t>(0, n_ - reach);
  const std::int64_t hi = std::min<std::int64_t>(INT_MAX, n_ + reach);
  const bool packed = field.metric() == MetricKind::tcrdist;
  // The alignment distance: the self facts of the query once, those of the texts by index.
  const FieldDistance::SelfFacts *facts = packed ? nullptr : field.facts_in(&seqs_);
  FieldDistance::SelfFacts query_facts;
  if (facts != nullptr)
    query_facts = field.facts_of(s_, n_);
  const auto end = group.length_buckets.upper_bound(static_cast<int>(hi));
  for (auto it = group.length_buckets.lower_bound(static_cast<int>(lo)); it != end; ++it) {
    const int length = it->first;
    const std::vector<int> &uids = it->second;
    // The empty text never pairs with another empty text.
    if (length == 0 && n_ == 0)
      continue;
    if (!packed) {
      if (facts == nullptr) {
        verify_tail(uids);
        continue;
      }
      alignment_bucket(group, length, uids, facts, query_facts);
      continue;
    }
    const FieldDistance::TcrdistLayout layout = field.tcrdist_layout(n_, length);
    if (!layout.possible)
      continue;
    if (st_.ws.row.size() < static_cast<std::size_t>(layout.s) + 1)
      st_.ws.row.resize(static_cast<std::size_t>(layout.s) + 1);
    std::int64_t *delta = st_.ws.row.data();
    const unsigned char *query = reinterpret_cast<const unsigned char *>(s_);
    // The exact check of the pair of the query with text v.
    auto check = [&](int v) {
      const unsigned char *text = reinterpret_cast<const unsigned char *>(seqs_.text(v));
      double r;
      if (layout.first_shorter ? field.tcrdist_pair(layout, query, text, delta, r)
                               : field.tcrdist_pair(layout, text, query, delta, r))
        matches_->push_back({v, r});
    };
    const std::size_t begin =
        static_cast<std::size_t>(std::upper_bound(uids.begin(), uids.end(), after_) - uids.begin());
    if (!field.blocks_serve(layout)) {
      for (std::size_t k = begin; k < uids.size(); ++k)
        check(uids[k]);
      continue;
    }
    // Blocks of 32 texts: a lane whose sum stays within the cap is the pair's term sum under
    // equal lengths, and otherwise passes the floor and goes to the exact check.
    const PackedBucket &packed = group.packed_buckets.find(length)->second;
    std::vector<FieldDistance::TcrdistStep> &steps = st_.tcrdist_steps;
    const int fixed = field.tcrdist_steps(layout, query, n_, length, steps);
    const int total = static_cast<int>(steps.size());
    alignas(32) std::uint8_t sums[tcrdist_lanes];
    std::uint8_t caps[tcrdist_lanes];
    std::fill(caps, caps + tcrdist_lanes, static_cast<std::uint8_t>(layout.cap + 1));
    constexpr std::size_t W = tcrdist_lanes;
    for (std::size_t b = begin / W; b * W < uids.size(); ++b) {
      const std::size_t first = std::max(begin, b * W) - b * W;
      const std::size_t end = std::min(uids.size() - b * W, W);
      const std::uint32_t live = (end == W ? ~0u : (1u << end) - 1u) & ~((1u << first) - 1u);
      std::uint32_t alive = field.block_scan(packed.block(b, length), packed.window, steps.data(),
                                             fixed, total, caps, live, sums);
      while (alive != 0) {
        const int l = __builtin_ctz(alive);
        alive &= alive - 1;
        const int v = uids[b * W + static_cast<std::size_t>(l)];
        double r;
        if (layout.g != 0)
          check(v);
        else if (field.tcrdist_accept(layout, sums[l], r))
          matches_->push_back({v, r});
      }
    }
  }
}

// The alignment distance against one length bucket: the band bound as a block scan where it
// serves (every lane's cap from its own self facts), then the exact check of each pair left.
void EntrySearch::alignment_bucket(const SequenceGroup &group, int length,
                                   const std::vector<int> &uids,
                                   const FieldDistance::SelfFacts *facts,
                                   const FieldDistance::SelfFacts &query_facts) {
  const FieldDistance &field = *scorer_.field;
  auto check = [&](int v) {
    double r;
    if (field.alignment_pair(s_, n_, query_facts, seqs_.text(v), length, facts[v], st_.ws, r))
      matches_->push_back({v, r});
  };
  const std::size_t begin =
      static_cast<std::size_t>(std::upper_bound(uids.begin(), uids.end(), after_) - uids.begin());
  const unsigned char *query = reinterpret_cast<const unsigned char *>(s_);
  std::vector<FieldDistance::TcrdistStep> &steps = st_.tcrdist_steps;
  int fixed = 0;
  if (!field.alignment_steps(query, n_, length, steps, fixed)) {
    for (std::size_t k = begin; k < uids.size(); ++k)
      check(uids[k]);
    return;
  }
  const PackedBucket &packed = group.packed_buckets.find(length)->second;
  const int total = static_cast<int>(steps.size());
  const bool query_shorter = n_ <= length;
  const int g = std::abs(n_ - length);
  alignas(32) std::uint8_t sums[tcrdist_lanes];
  std::uint8_t caps[tcrdist_lanes];
  constexpr std::size_t W = tcrdist_lanes;
  for (std::size_t b = begin / W; b * W < uids.size(); ++b) {
    const std::size_t first = std::max(begin, b * W) - b * W;
    const std::size_t end = std::min(uids.size() - b * W, W);
    std::uint32_t live = 0, always = 0;
    for (std::size_t l = 0; l < W; ++l) {
      caps[l] = 0;
      bool lane_always = false;
      if (l >= first && l < end &&
          field.alignment_lane_cap(query_facts, facts[uids[b * W + l]], query_shorter, g, caps[l],
                                   lane_always)) {
        live |= 1u << l;
        if (lane_always)
          always |= 1u << l;
      }
    }
    if (live == 0)
      continue;
    std::uint32_t alive = field.block_scan(packed.block(b, length), packed.window, steps.data(),
                                           fixed, total, caps, live, sums) |
                          always;
    while (alive != 0) {
      const int l = __builtin_ctz(alive);
      alive &= alive - 1;
      check(uids[b * W + static_cast<std::size_t>(l)]);
    }
  }
}

void EntrySearch::verify_candidates() {
  std::vector<int> &c = st_.candidates;
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  // The candidates lie anywhere in the target: what the checks of the next few read is asked
  // for ahead, their length, profile and text offset first, then the text itself.
  constexpr std::size_t ahead = 8;
  const std::size_t count = c.size();
  for (std::size_t i = 0; i < count; ++i) {
#if defined(__GNUC__)
    if (i + ahead < count) {
      const int w = c[i + ahead];
      __builtin_prefetch(&lengths_[w]);
      __builtin_prefetch(&seqs_.offsets[w]);
      if (screens())
        __builtin_prefetch(&target_.indexes->profiles[w]);
    }
    if (i + ahead / 2 < count)
      __builtin_prefetch(seqs_.text(c[i + ahead / 2]));
#endif
    verify(c[i]);
  }
}

void EntrySearch::segment_candidates(int g) {
  const auto &layouts = target_.indexes->hamming_layouts[g];
  const auto found = layouts.find(n_);
  if (found == layouts.end()) {
    // A bucket of one entry (or of the empty text) has no layout; a query from outside the
    // target set still has to be checked against it.
    const auto &buckets = target_.indexes->groups[g].length_buckets;
    const auto bucket = buckets.find(n_);
    if (bucket != buckets.end() && scorer_.limit(n_, n_) >= 0)
      verify_tail(bucket->second);
    return;
  }
  const SegmentLayout &layout = found->second;
  if (layout.all_pairs) {
    verify_tail(target_.indexes->groups[g].length_buckets.at(n_));
    return;
  }
  st_.keys.clear();
  segment_keys(s_, layout, st_.keys);
  const PostingIndex &postings = target_.indexes->segment_postings;
  const std::vector<int> &group_of = target_.indexes->group_of;
  std::vector<int> &c = st_.candidates;
  c.clear();
  postings.find_many(st_.keys, after_, st_.found);
  for (const PostingIndex::Range &range : st_.found) {
    for (const std::uint64_t *w = range.first; w != range.second; ++w) {
      const int v = PostingIndex::uid_of(*w);
      if (lengths_[v] == n_ && group_of[v] == g)
        c.push_back(v);
    }
  }
  verify_candidates();
}

// The length buckets of the pairs whose band has no index: lengths b <= n when band n has
// none, and each longer b whose own band has none, within the band's budget.
void EntrySearch::bucket_candidates(const SequenceGroup &group) {
  const DeletionBands &bands = target_.indexes->bands;
  const int n = n_;
  const std::int64_t reach = group.scan_reach;
  const std::int64_t lo = std::max<std::int64_t>(0, n - reach);
  const std::int64_t hi = std::min<std::int64_t>(INT_MAX, n + reach);
  const auto end = group.length_buckets.upper_bound(static_cast<int>(hi));
  for (auto it = group.length_buckets.lower_bound(static_cast<int>(lo)); it != end; ++it) {
    const int b = it->first;
    const int band = std::max(n, b);
    const std::int64_t k = bands.budget[band];
    if (bands.indexed[band] || k < 0 || std::abs(std::int64_t(n) - b) > k)
      continue;
    scan_bucket(b, it->second);
  }
}

// All lengths of a bucket are equal, so the pair limit is fixed per bucket and the profile
// bound (half the profile distance never exceeds the edit distance) screens it in one loop.
void EntrySearch::scan_bucket(int length, const std::vector<int> &bucket) {
  const auto first = std::upper_bound(bucket.begin(), bucket.end(), after_);
  if (!screens() || n_ > profile_max_length || length > profile_max_length) {
    for (auto v = first; v != bucket.end(); ++v)
      verify(*v);
    return;
  }
  const int limit = scorer_.limit(n_, length);
  if (limit < 0)
    return;
  const std::int64_t max_profile = 2 * static_cast<std::int64_t>(limit);
  const ResidueProfile *profiles = target_.indexes->profiles.data();
  const ResidueProfile &query = *query_profile();
  for (auto v = first; v != bucket.end(); ++v)
    if (profile_distance(query, profiles[*v]) <= max_profile)
      accept_if_within(*v);
}

namespace {

// Work of a search region for the team size: every pair's cells for the metrics that check all
// pairs, else a nominal cost per entry for the indexed lookups.
std::int64_t search_work(const SearchTarget &target, std::int64_t queries) {
  const CandidateRule rule = describe(target.scorer->metric).candidates;
  if (rule != CandidateRule::all_pairs && rule != CandidateRule::length_window)
    return queries * 2048;
  double bytes = 0;
  for (int len : *target.lengths)
    bytes += len + 1;
  const double cells = bytes * bytes / 2;
  return cells > 9e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(cells);
}

// Work that justifies one more thread: about a millisecond.
constexpr std::int64_t work_per_thread = 1 << 20;

inline int chunk_end(int count, int c) {
  return static_cast<int>(
      std::min<std::int64_t>(count, static_cast<std::int64_t>(c + 1) * chunk_size));
}

// The stop check's share of one entry searched (RegionFailure::stop_requested, whose thread 0
// reads the clock once its share reaches a block): a few hash lookups in a deletion pass, so
// that the clock is read about every thousand entries, and more in any other search, which
// checks its candidates as well, about every sixty entries. Long checks ask from inside too.
constexpr std::int64_t pass_entry_work = 64;
constexpr std::int64_t direct_entry_work = 1024;

// One region over every chunk, on `team` threads: search(entry_search, u, s, n, profile, g,
// after, matches) finds the matches of query entry u, which go to the sink, for each entry whose
// length `takes`; each entry searched counts `entry_work` for the stop check.
template <class Takes, class Search>
void search_chunks(const SearchTarget &target, const QueryEntries &queries, int chunks,
                   RegionFailure &guard, SearchProgress *progress, MatchSink &sink, int team,
                   std::int64_t entry_work, const Takes &takes, const Search &search) {
  const int count = static_cast<int>(queries.lengths->size());
  // Without profiles of the queries, each query makes its own once it meets a candidate.
  const bool own_profiles =
      queries.profiles == nullptr && target.indexes != nullptr && !target.indexes->profiles.empty();
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    SearchScratch st;
    RegionFailure::ThreadStop stop = guard.for_thread(t);
    st.ws.stop = &stop;
    EntrySearch entry_search(target, st);
    entry_search.make_own_profiles(own_profiles);
    std::vector<Match> matches;
#pragma omp for schedule(dynamic, 1) nowait
    for (int c = 0; c < chunks; ++c) {
      guard.attempt([&] {
        const int begin = c * chunk_size, end = chunk_end(count, c);
        // An interrupted or failed search returns no rows, so a chunk may stop half-way.
        for (int u = begin; u < end; ++u) {
          const int length = (*queries.lengths)[u];
          if (!takes(length))
            continue;
          if (guard.stop_requested(t, entry_work))
            break;
          const int g = (*queries.groups)[u];
          if (g < 0)
            continue;
          matches.clear();
          const char *text = queries.seqs->text(u);
          const ResidueProfile *profile =
              queries.profiles != nullptr ? &(*queries.profiles)[u] : nullptr;
          search(entry_search, text, length, profile, g, queries.later_only ? u : -1, matches);
          if (!matches.empty())
            sink.take(c, u, matches);
        }
        if (progress != nullptr)
          progress->done.fetch_add(end - begin, std::memory_order_relaxed);
      });
    }
    guard.finish(t, team_count());
  }
}

// The sink of search_matches: each chunk's matches in its own buffer, counted against a budget
// of the rows the result can hold.
class ChunkMatchSink final : public MatchSink {
public:
  ChunkMatchSink(std::vector<std::vector<PairMatch>> &chunk_matches, const CallerWords &words)
      : chunk_matches_(chunk_matches), words_(words) {}
  void begin(int team) override { budget_ = std::make_unique<SizeBudget>(edge_row_limit(team)); }
  void take(int chunk, int u, const std::vector<Match> &matches) override {
    // Every match becomes at least one row, so the matches alone can outgrow the result.
    if (!budget_->add(static_cast<std::int64_t>(matches.size())))
      throw std::runtime_error(row_limit_message(words_, budget_->used()));
    for (const Match &m : matches)
      chunk_matches_[chunk].push_back({u, m.uid, m.dist});
  }

private:
  std::vector<std::vector<PairMatch>> &chunk_matches_;
  const CallerWords &words_;
  std::unique_ptr<SizeBudget> budget_;
};

// Whether band L, whose pairs join lengths m to L with L among them, can hold a pair: some query
// and some other target entry of those lengths, one of them of length L.
bool band_holds_pairs(const DeletionBands &bands, int band, const QueryEntries &queries,
                      const std::vector<std::int64_t> &query_count) {
  const int m = bands.variant_length(band);
  std::int64_t targets = 0, askers = 0;
  for (int b = m; b <= band; ++b) {
    targets += static_cast<std::int64_t>(bands.uids_by_length[b].size());
    askers += query_count[b];
  }
  const bool target_at_band = !bands.uids_by_length[band].empty();
  if (queries.later_only)
    return target_at_band && targets >= 2;
  return (target_at_band && askers > 0) || (query_count[band] > 0 && targets > 0);
}

} // namespace

void search_each(const SearchTarget &target, const QueryEntries &queries, RegionFailure &guard,
                 MatchSink &sink, SearchProgress *progress) {
  const CandidateIndexes &ix = *target.indexes;
  const TextBuffer &seqs = *target.seqs;
  const std::vector<int> &lengths = *target.lengths;
  const int count = static_cast<int>(queries.lengths->size());
  const int chunks =
      static_cast<int>((static_cast<std::int64_t>(count) + chunk_size - 1) / chunk_size);
  const CandidateRule rule = describe(target.scorer->metric).candidates;

  bool direct = rule != CandidateRule::deletions;
  for (const SequenceGroup &group : ix.groups)
    direct = direct || group.scans_buckets;
  std::vector<int> passes;
  if (rule == CandidateRule::deletions) {
    const DeletionBands &bands = ix.bands;
    const int band_count = static_cast<int>(bands.uids_by_length.size());
    std::vector<std::int64_t> query_count(static_cast<std::size_t>(band_count), 0);
    for (int u = 0; u < count; ++u) {
      const int n = (*queries.lengths)[u];
      if ((*queries.groups)[u] < 0)
        continue;
      // The indexes are built for the queries' lengths (build_indexes' query_lengths).
      if (n >= band_count)
        throw std::logic_error("a query is longer than the length bands of the indexes");
      ++query_count[n];
    }
    for (int band = 0; band < band_count; ++band)
      if (bands.indexed[band] && band_holds_pairs(bands, band, queries, query_count))
        passes.push_back(band);
  }
  // One team for every search region of the call; the budget leaves room for its workers.
  const int team = team_for(default_team_request(), search_work(target, count), work_per_thread);
  sink.begin(team);
  if (progress != nullptr) {
    progress->regions =
        std::max<int>(1, static_cast<int>(direct) + static_cast<int>(passes.size()));
    if (progress->draw != nullptr)
      guard.report_with(progress->draw, progress->data);
  }

  if (direct) {
    search_chunks(
        target, queries, chunks, guard, progress, sink, team, direct_entry_work,
        [](int) { return true; },
        [](EntrySearch &es, const char *s, int n, const ResidueProfile *p, int g, int after,
           std::vector<Match> &m) { es.run(s, n, p, g, after, m); });
    stage_done("search");
  }
  const BuildStop stop = [&guard](int t) { return guard.stop_requested(t); };
  for (int band : passes) {
    if (guard.stopped())
      break;
    const DeletionPass pass =
        build_deletion_pass(ix, band, seqs, lengths, stop, queries.later_only);
    stage_done("index build");
    if (guard.stopped())
      break;
    search_chunks(
        target, queries, chunks, guard, progress, sink, team, pass_entry_work,
        [&pass](int n) { return EntrySearch::takes_part(pass, n); },
        [&pass](EntrySearch &es, const char *s, int n, const ResidueProfile *p, int g, int after,
                std::vector<Match> &m) { es.run_pass(pass, s, n, p, g, after, m); });
    stage_done("search");
  }
}

std::vector<std::vector<PairMatch>> search_matches(const SearchTarget &target,
                                                   const QueryEntries &queries,
                                                   RegionFailure &guard, SearchProgress *progress) {
  const std::int64_t count = static_cast<std::int64_t>(queries.lengths->size());
  std::vector<std::vector<PairMatch>> chunk_matches(
      static_cast<std::size_t>((count + chunk_size - 1) / chunk_size));
  ChunkMatchSink sink(chunk_matches, *target.words);
  search_each(target, queries, guard, sink, progress);
  return chunk_matches;
}

std::vector<std::vector<EdgeRow>> expand_matches(int count,
                                                 std::vector<std::vector<PairMatch>> &chunk_matches,
                                                 RegionFailure &guard,
                                                 const ChunkExpander &expand) {
  const int chunks = static_cast<int>(chunk_matches.size());
  std::vector<std::vector<EdgeRow>> chunk_rows(static_cast<std::size_t>(chunks));
  if (guard.stopped())
    return chunk_rows;
  const int team = expansion_team(count);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    RegionFailure::ThreadStop stop = guard.for_thread(t);
    DpWorkspace ws;
    ws.stop = &stop;
#pragma omp for schedule(dynamic, 16) nowait
    for (int c = 0; c < chunks; ++c) {
      guard.attempt([&] {
        std::vector<PairMatch> &matches = chunk_matches[c];
        std::sort(matches.begin(), matches.end(), [](const PairMatch &x, const PairMatch &y) {
          return x.u != y.u ? x.u < y.u : x.v < y.v;
        });
        expand(c * chunk_size, chunk_end(count, c), matches, ws, chunk_rows[c]);
        std::vector<PairMatch>().swap(matches);
      });
    }
    guard.finish(t, team_count());
  }
  stage_done("rows");
  return chunk_rows;
}

std::string row_limit_message(const CallerWords &words, std::int64_t rows) {
  return too_many_rows(words.stopped_at, rows,
                       std::string("lower ") + words.limit + ", or use " + words.star +
                           " where copies multiply the rows",
                       team_count());
}

int expansion_team(int count) {
  return team_for(default_team_request(), static_cast<std::int64_t>(count) * 256, work_per_thread);
}
