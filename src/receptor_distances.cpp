// TCRdist and the affine-gap alignment distance (receptor_distances.h). Workers share one
// FieldDistance and write only their own DpWorkspace.

#include "receptor_distances.h"

#include "edge_pair_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#define QUORVEL_TCRDIST_AVX2 1
#include <immintrin.h>
#endif

namespace {

using ByteText = const unsigned char *;

constexpr std::int64_t minus_infinity = std::numeric_limits<std::int64_t>::min() / 4;
constexpr std::int64_t no_length_bound = INT_MAX;

// The largest whole g >= 0 with cost(g) <= limit for a cost that grows with g (no_length_bound
// when every g passes); `guess` is near the answer.
template <class Cost> std::int64_t largest_within(double guess, double limit, Cost cost) {
  if (!(guess < 1e15))
    return no_length_bound;
  std::int64_t g = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(guess)));
  while (g > 0 && cost(g) > limit)
    --g;
  while (cost(g + 1) <= limit && g < no_length_bound)
    ++g;
  return std::min(g, no_length_bound);
}

// The band of align(): cells (i, j) with d_lo <= j - i <= d_hi, for alignments of at most
// max_gaps gap positions.
void alignment_band(int len_a, int len_b, std::int64_t max_gaps, std::int64_t &d_lo,
                    std::int64_t &d_hi) {
  const std::int64_t g = static_cast<std::int64_t>(len_b) - len_a;
  const std::int64_t spare = std::max<std::int64_t>(0, (max_gaps - std::abs(g)) / 2);
  const std::int64_t e =
      std::min<std::int64_t>(spare, static_cast<std::int64_t>(len_a) + len_b + 1);
  d_lo = std::min<std::int64_t>(0, g) - e;
  d_hi = std::max<std::int64_t>(0, g) + e;
}

} // namespace

FieldDistance::FieldDistance(const ScoreTable &scores, const TcrdistSettings &settings,
                             double threshold)
    : metric_(MetricKind::tcrdist), threshold_(threshold), scores_(&scores), tcr_(settings) {
  terms_.assign(256 * 256, 0);
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y)
      terms_[x * 256 + y] =
          x == y ? 0 : std::min<std::int32_t>(4, 4 - scores.byte_scores[x * 256 + y]);
  const double gap = tcr_.gap_penalty;
  if (!std::isfinite(threshold_) || gap <= 0.0)
    max_length_gap_ = no_length_bound;
  else
    max_length_gap_ = largest_within(threshold_ / gap, threshold_, [gap](std::int64_t g) {
      return gap * static_cast<double>(g);
    });
  for (int g = 0; g <= std::min<std::int64_t>(max_length_gap_, 64); ++g)
    caps_.push_back(cap_for(g));
  terms_by_first_.resize(256 * 256);
  terms_by_second_.resize(256 * 256);
  small_terms_ = true;
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::int32_t t = terms_[x * 256 + y];
      small_terms_ = small_terms_ && t >= 0 && t <= 255;
      terms_by_first_[x * 256 + y] = static_cast<std::uint8_t>(t);
      terms_by_second_[y * 256 + x] = static_cast<std::uint8_t>(t);
    }
  }
#ifdef QUORVEL_TCRDIST_AVX2
  avx2_ = __builtin_cpu_supports("avx2");
#endif
}

std::int64_t FieldDistance::cap_for(int gaps) const {
  const double w = tcr_.dist_weight;
  const double gap_cost = tcr_.gap_penalty * static_cast<double>(gaps);
  if (!(w > 0.0) || !std::isfinite(threshold_))
    return std::numeric_limits<std::int64_t>::max() / 2;
  return largest_within((threshold_ - gap_cost) / w, threshold_,
                        [&](std::int64_t t) { return w * static_cast<double>(t) + gap_cost; });
}

FieldDistance::FieldDistance(const ScoreTable &scores, const std::vector<const TextBuffer *> &sets,
                             double threshold)
    : metric_(MetricKind::alignment), threshold_(threshold), scores_(&scores) {
  for (int x = 0; x < 256; ++x) {
    std::int64_t best = 0;
    for (int y = 0; y < 256; ++y)
      best = std::max<std::int64_t>(
          best, std::max(scores.byte_scores[x * 256 + y], scores.byte_scores[y * 256 + x]));
    best_score_[x] = best;
  }
  // The self scores, and the slack: how far a self score may fall below its ceiling. Then for
  // any pair, S(a, b) <= min(ceilings) + the cost of |len_a - len_b| gap positions, so the
  // distance is at least that cost less the slack.
  DpWorkspace ws;
  std::int64_t slack = 0;
  for (const TextBuffer *set : sets) {
    SetFacts entry{set, std::vector<SelfFacts>(set->size())};
    for (std::size_t i = 0; i < set->size(); ++i) {
      ByteText t = reinterpret_cast<ByteText>(set->text(i));
      const int n = set->length(i);
      SelfFacts &f = entry.facts[i];
      for (int p = 0; p < n; ++p)
        f.ceiling += best_score_[t[p]];
      align(t, n, t, n, minus_infinity, 2 * static_cast<std::int64_t>(n), ws, f.self);
      slack = std::max(slack, f.ceiling - f.self);
    }
    sets_.push_back(std::move(entry));
  }
  const double open = scores.gap_open;
  const double each = std::max(scores.gap_open, scores.gap_extend);
  const double room = threshold_ + static_cast<double>(slack);
  auto cost = [open, each](std::int64_t g) {
    return g == 0 ? 0.0 : -(open + static_cast<double>(g - 1) * each);
  };
  if (!std::isfinite(room))
    alignment_max_gaps_ = std::numeric_limits<std::int64_t>::max() / 4;
  else if (room < -open)
    alignment_max_gaps_ = 0;
  else if (each < 0.0)
    alignment_max_gaps_ = static_cast<std::int64_t>(1.0 + std::floor((room + open) / -each));
  else
    alignment_max_gaps_ = std::numeric_limits<std::int64_t>::max() / 4;
  // The band bound's terms: x the walked residue (of the shorter text), y its partner.
  const std::int64_t unpaired = 2 * std::max(scores.gap_open, scores.gap_extend);
  alignment_by_first_.resize(256 * 256);
  alignment_by_second_.resize(256 * 256);
  auto clamp_term = [](std::int64_t v) {
    return static_cast<std::uint8_t>(std::min<std::int64_t>(255, std::max<std::int64_t>(0, v)));
  };
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::int64_t paired = std::max<std::int64_t>(scores.byte_scores[x * 256 + y], unpaired);
      // Row x: the query x is the first text and walked; y its partner in the second.
      alignment_by_first_[x * 256 + y] = clamp_term(best_score_[x] - paired);
      // Row x: the query x is the first text and the partner; y the walked residue.
      alignment_by_second_[x * 256 + y] = clamp_term(best_score_[y] - paired);
    }
  }
#ifdef QUORVEL_TCRDIST_AVX2
  avx2_ = __builtin_cpu_supports("avx2");
#endif
  if (!std::isfinite(threshold_))
    max_length_gap_ = no_length_bound;
  else if (each == 0.0)
    max_length_gap_ = cost(1) <= room ? no_length_bound : 0;
  else
    max_length_gap_ = largest_within(1.0 + (room + open) / -each, room, cost);
}

FieldDistance::SelfFacts FieldDistance::facts_of(const char *text, int length) const {
  if (length == 0)
    return SelfFacts{};
  for (const SetFacts &set : sets_) {
    const TextBuffer &t = *set.texts;
    const char *base = t.bytes.data();
    if (text < base || text >= base + t.bytes.size())
      continue;
    const std::int64_t offset = text - base;
    // The nonempty text starting at `offset`: the last one whose offset is not beyond it.
    const auto it = std::upper_bound(t.offsets.begin(), t.offsets.end() - 1, offset);
    return set.facts[static_cast<std::size_t>(it - t.offsets.begin() - 1)];
  }
  // Not a text of the sets: computed on the spot.
  SelfFacts f;
  ByteText b = reinterpret_cast<ByteText>(text);
  for (int p = 0; p < length; ++p)
    f.ceiling += best_score_[b[p]];
  DpWorkspace ws;
  align(b, length, b, length, minus_infinity, 2 * static_cast<std::int64_t>(length), ws, f.self);
  return f;
}

bool FieldDistance::within(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
                           double &distance) const {
  if (std::abs(static_cast<std::int64_t>(len_a) - len_b) > max_length_gap_)
    return false;
  if (metric_ == MetricKind::tcrdist)
    return tcrdist_within(reinterpret_cast<ByteText>(a), len_a, reinterpret_cast<ByteText>(b),
                          len_b, ws, distance);
  return alignment_within(a, len_a, b, len_b, ws, distance);
}

FieldDistance::TcrdistLayout FieldDistance::tcrdist_layout(int n, int m) const {
  TcrdistLayout out;
  out.first_shorter = n <= m;
  const int s = std::min(n, m);
  const int g = std::max(n, m) - s;
  out.s = s;
  out.g = g;
  out.gap_cost = tcr_.gap_penalty * static_cast<double>(g);
  if (out.gap_cost > threshold_)
    return out;
  out.possible = true;
  out.cap =
      static_cast<std::size_t>(g) < caps_.size() ? caps_[static_cast<std::size_t>(g)] : cap_for(g);
  // Positions i < ntrim and i >= s - ctrim of the shorter sequence are not compared.
  out.lo = std::min(tcr_.ntrim, s);
  out.hi = std::max(out.lo, s - tcr_.ctrim);
  if (g == 0)
    return out;
  // The gap follows position p - 1 of the shorter sequence, for p in [p_lo, p_hi]: positions
  // before p_lo always meet the longer sequence before the gap, those from p_hi on always
  // after it; only those between depend on p.
  int p_lo, p_hi;
  if (tcr_.fixed_gappos) {
    p_lo = p_hi = std::min(6, (s + 1) / 2);
  } else if (s >= 10) {
    p_lo = 5;
    p_hi = s - 5;
  } else {
    p_hi = s / 2 + s % 2;
    p_lo = p_hi - s % 2;
  }
  out.mid_lo = std::max(out.lo, std::min(p_lo, out.hi));
  out.mid_hi = std::max(out.mid_lo, std::min(p_hi, out.hi));
  return out;
}

bool FieldDistance::tcrdist_within(ByteText a, int len_a, ByteText b, int len_b, DpWorkspace &ws,
                                   double &distance) const {
  const TcrdistLayout layout = tcrdist_layout(len_a, len_b);
  if (!layout.possible)
    return false;
  if (!layout.first_shorter)
    std::swap(a, b);
  if (ws.row.size() < static_cast<std::size_t>(layout.s) + 1)
    ws.row.resize(static_cast<std::size_t>(layout.s) + 1);
  return tcrdist_pair(layout, a, b, ws.row.data(), distance);
}

PackedBucket pack_tcrdist_bucket(const TextBuffer &seqs, const std::vector<int> &uids, int length) {
  PackedBucket out;
  const std::size_t L = static_cast<std::size_t>(length);
  const std::size_t blocks = (uids.size() + tcrdist_lanes - 1) / tcrdist_lanes;
  out.bytes.assign(blocks * L * tcrdist_lanes, '@');
  bool window = true;
  for (std::size_t k = 0; k < uids.size(); ++k) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(seqs.text(uids[k]));
    char *lane = &out.bytes[(k / tcrdist_lanes) * L * tcrdist_lanes + k % tcrdist_lanes];
    for (std::size_t i = 0; i < L; ++i) {
      lane[i * tcrdist_lanes] = static_cast<char>(t[i]);
      window = window && t[i] >= 64 && t[i] < 96;
    }
  }
  out.window = window;
  return out;
}

int FieldDistance::tcrdist_steps(const TcrdistLayout &layout, const unsigned char *q, int n, int m,
                                 std::vector<TcrdistStep> &steps) const {
  return make_steps(layout, q, n, m, terms_by_first_.data(), terms_by_second_.data(), steps);
}

bool FieldDistance::alignment_steps(const unsigned char *q, int n, int m,
                                    std::vector<TcrdistStep> &steps, int &fixed) const {
  const int g = std::abs(n - m);
  if (g > 1 || alignment_max_gaps_ > g + 1)
    return false;
  TcrdistLayout layout;
  layout.g = g;
  layout.s = std::min(n, m);
  layout.lo = 0;
  layout.hi = layout.s;
  layout.mid_lo = 0;
  layout.mid_hi = g == 0 ? 0 : layout.s;
  fixed =
      make_steps(layout, q, n, m, alignment_by_first_.data(), alignment_by_second_.data(), steps);
  return true;
}

bool FieldDistance::alignment_lane_cap(const SelfFacts &query, const SelfFacts &text,
                                       bool query_shorter, int g, std::uint8_t &cap1,
                                       bool &always) const {
  const double lowest =
      std::ceil(static_cast<double>(std::min(query.self, text.self)) - threshold_);
  always = false;
  cap1 = 255;
  if (!(lowest > -1e18)) {
    always = true;
    return true;
  }
  const ScoreTable &t = *scores_;
  const std::int64_t each = std::max(t.gap_open, t.gap_extend);
  const std::int64_t cap =
      (query_shorter ? query.ceiling : text.ceiling) + g * each - static_cast<std::int64_t>(lowest);
  if (cap < 0)
    return false;
  if (cap > 254)
    always = true;
  else
    cap1 = static_cast<std::uint8_t>(cap + 1);
  return true;
}

int FieldDistance::make_steps(const TcrdistLayout &layout, const unsigned char *q, int n, int m,
                              const std::uint8_t *by_first, const std::uint8_t *by_second,
                              std::vector<TcrdistStep> &steps) const {
  // Position i of the shorter text meets position i (front) or i + g (back) of the longer one.
  // With the query shorter the tables are the query's rows of terms and the texts are read at
  // the partner position; with the query longer the texts are read at i and the tables are the
  // terms by second residue at the query's partner position.
  const bool query_shorter = n <= m;
  const int g = layout.g;
  auto step_at = [&](int i, bool back) {
    TcrdistStep st;
    if (query_shorter) {
      st.pos = back ? i + g : i;
      st.table = by_first + 256 * static_cast<std::size_t>(q[i]);
    } else {
      st.pos = i;
      st.table = by_second + 256 * static_cast<std::size_t>(q[back ? i + g : i]);
    }
    return st;
  };
  // Middle outward: by distance of 2i from lo + hi - 1.
  const int centre = layout.lo + layout.hi - 1;
  std::vector<std::pair<int, TcrdistStep>> fixed, varying;
  for (int i = layout.lo; i < layout.hi; ++i) {
    const int key = std::abs(2 * i - centre);
    if (g == 0 || i < layout.mid_lo) {
      fixed.push_back({key, step_at(i, false)});
    } else if (i >= layout.mid_hi) {
      fixed.push_back({key, step_at(i, true)});
    } else {
      TcrdistStep st = step_at(i, false);
      const TcrdistStep back = step_at(i, true);
      st.pos2 = back.pos;
      st.table2 = back.table;
      varying.push_back({key, st});
    }
  }
  auto by_key = [](const std::pair<int, TcrdistStep> &x, const std::pair<int, TcrdistStep> &y) {
    return x.first < y.first;
  };
  std::stable_sort(fixed.begin(), fixed.end(), by_key);
  std::stable_sort(varying.begin(), varying.end(), by_key);
  steps.clear();
  for (const auto &f : fixed)
    steps.push_back(f.second);
  for (const auto &v : varying)
    steps.push_back(v.second);
  return static_cast<int>(fixed.size());
}

namespace {

using Step = FieldDistance::TcrdistStep;

std::uint32_t block_plain(const unsigned char *block, const Step *steps, int fixed, int total,
                          const std::uint8_t *cap1, std::uint32_t live, std::uint8_t *sums) {
  constexpr int W = tcrdist_lanes;
  std::uint8_t s[W];
  for (int l = 0; l < W; ++l)
    s[l] = (live >> l) & 1u ? 0 : cap1[l];
  for (int k = 0; k < total; ++k) {
    const Step &st = steps[k];
    const unsigned char *c = block + static_cast<std::size_t>(st.pos) * W;
    std::uint8_t t[W];
    for (int l = 0; l < W; ++l)
      t[l] = st.table[c[l]];
    if (k >= fixed) {
      const unsigned char *c2 = block + static_cast<std::size_t>(st.pos2) * W;
      for (int l = 0; l < W; ++l)
        t[l] = std::min(t[l], st.table2[c2[l]]);
    }
    bool open = false;
    for (int l = 0; l < W; ++l) {
      const int v = s[l] + t[l];
      s[l] = static_cast<std::uint8_t>(v < cap1[l] ? v : cap1[l]);
      open = open || s[l] < cap1[l];
    }
    if (!open)
      return 0;
  }
  std::uint32_t alive = 0;
  for (int l = 0; l < W; ++l) {
    sums[l] = s[l];
    if (s[l] < cap1[l])
      alive |= 1u << l;
  }
  return alive;
}

#ifdef QUORVEL_TCRDIST_AVX2
// The terms of the 32 bytes at `codes` (each in [64, 96)) under `table`: entries 64 to 79 by
// one shuffle, 80 to 95 by the other; a shuffle gives 0 where its index has the top bit set,
// which c + 48 has for c >= 80 and c - 80 for c < 80.
__attribute__((target("avx2"))) inline __m256i window_terms(const std::uint8_t *table,
                                                            const unsigned char *codes) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes));
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 64)));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 80)));
  const __m256i a = _mm256_shuffle_epi8(low, _mm256_add_epi8(c, _mm256_set1_epi8(48)));
  const __m256i b = _mm256_shuffle_epi8(high, _mm256_sub_epi8(c, _mm256_set1_epi8(80)));
  return _mm256_or_si256(a, b);
}

__attribute__((target("avx2"))) std::uint32_t block_avx2(const unsigned char *block,
                                                         const Step *steps, int fixed, int total,
                                                         const std::uint8_t *cap1,
                                                         std::uint32_t live, std::uint8_t *sums) {
  constexpr int W = tcrdist_lanes;
  alignas(32) std::uint8_t start[W];
  for (int l = 0; l < W; ++l)
    start[l] = (live >> l) & 1u ? 0 : cap1[l];
  const __m256i cap = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cap1));
  __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i *>(start));
  for (int k = 0; k < total; ++k) {
    const Step &st = steps[k];
    __m256i t = window_terms(st.table, block + static_cast<std::size_t>(st.pos) * W);
    if (k >= fixed)
      t = _mm256_min_epu8(t,
                          window_terms(st.table2, block + static_cast<std::size_t>(st.pos2) * W));
    s = _mm256_min_epu8(_mm256_adds_epu8(s, t), cap);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, cap)) == -1)
      return 0;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(sums), s);
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, cap)));
}
#endif

} // namespace

std::uint32_t FieldDistance::block_scan(const unsigned char *block, bool window,
                                        const TcrdistStep *steps, int fixed, int total,
                                        const std::uint8_t *cap1, std::uint32_t live,
                                        std::uint8_t *sums) const {
#ifdef QUORVEL_TCRDIST_AVX2
  if (window && avx2_)
    return block_avx2(block, steps, fixed, total, cap1, live, sums) & live;
#endif
  (void)window;
  return block_plain(block, steps, fixed, total, cap1, live, sums) & live;
}

bool FieldDistance::align(ByteText a, int len_a, ByteText b, int len_b, std::int64_t need,
                          std::int64_t max_gaps, DpWorkspace &ws, std::int64_t &score) const {
  const ScoreTable &t = *scores_;
  const std::int64_t open = t.gap_open, extend = t.gap_extend;
  const std::int64_t each = std::max(open, extend);
  const std::size_t cols = static_cast<std::size_t>(len_b) + 2;
  if (ws.matrix.size() < 2 * cols)
    ws.matrix.resize(2 * cols);
  if (ws.row.size() < static_cast<std::size_t>(len_a) + 1)
    ws.row.resize(static_cast<std::size_t>(len_a) + 1);
  // H: best score of a[0, i) against b[0, j); F: the same ending in a gap of b (a's residue
  // against nothing); E, along the row: ending in a gap of a. Cells outside the band hold
  // minus_infinity when they are read.
  std::int64_t *H = ws.matrix.data();
  std::int64_t *F = H + cols;
  // ceiling[i]: the most a[i, len_a) can still add.
  std::int64_t *ceiling = ws.row.data();
  ceiling[len_a] = 0;
  for (int i = len_a - 1; i >= 0; --i)
    ceiling[i] = ceiling[i + 1] + best_score_[a[i]];
  const bool bounded = need > minus_infinity;
  // A path through cell (i, j) has at least |j - i| + |(len_b - j) - (len_a - i)| gap
  // positions: with g = len_b - len_a, j - i must lie within [min(0, g) - e, max(0, g) + e].
  std::int64_t d_lo, d_hi;
  alignment_band(len_a, len_b, max_gaps, d_lo, d_hi);
  // Row 0.
  const std::int64_t hi0 = std::min<std::int64_t>(len_b, d_hi);
  H[0] = 0;
  for (std::int64_t j = 1; j <= len_b + 1; ++j) {
    H[j] = j <= hi0 ? open + (j - 1) * extend : minus_infinity;
    F[j] = minus_infinity;
  }
  for (std::int64_t i = 1; i <= len_a; ++i) {
    const std::int32_t *srow = t.byte_scores.data() + 256 * static_cast<std::size_t>(a[i - 1]);
    const std::int64_t lo = std::max<std::int64_t>(1, i + d_lo);
    const std::int64_t hi = std::min<std::int64_t>(len_b, i + d_hi);
    // Column 0 of this row, and the cell left of the band, which the row reads.
    std::int64_t diag = H[lo - 1];
    std::int64_t left;
    if (lo == 1) {
      left = i + d_lo <= 0 ? open + (i - 1) * extend : minus_infinity;
      H[0] = left;
    } else {
      left = minus_infinity;
    }
    std::int64_t E = minus_infinity;
    // The best that any alignment through row i can still reach: its cell's score, the
    // residues left in a at their best, and at least |remaining length difference| gap
    // positions at `each` or less.
    const std::int64_t left_a = len_a - i;
    std::int64_t reach = minus_infinity;
    if (lo == 1 && left > minus_infinity)
      reach = left + ceiling[i] + (left_a > len_b ? left_a - len_b : len_b - left_a) * each;
    for (std::int64_t j = lo; j <= hi; ++j) {
      F[j] = std::max(F[j] + extend, H[j] + open);
      E = std::max(E + extend, left + open);
      const std::int64_t h = std::max(diag + srow[b[j - 1]], std::max(E, F[j]));
      diag = H[j];
      H[j] = h;
      left = h;
      if (bounded) {
        const std::int64_t left_b = len_b - j;
        const std::int64_t gaps = left_a > left_b ? left_a - left_b : left_b - left_a;
        reach = std::max(reach, h + ceiling[i] + gaps * each);
      }
    }
    // The next row reads column hi + 1 from above: outside this row's band.
    if (hi + 1 <= len_b) {
      H[hi + 1] = minus_infinity;
      F[hi + 1] = minus_infinity;
    }
    if (lo > 1)
      H[lo - 1] = minus_infinity;
    if (bounded && reach < need)
      return false;
  }
  score = H[len_b];
  return score >= need;
}

const FieldDistance::SelfFacts *FieldDistance::facts_in(const TextBuffer *set) const {
  for (const SetFacts &entry : sets_)
    if (entry.texts == set)
      return entry.facts.data();
  return nullptr;
}

bool FieldDistance::band_reaches(ByteText a, int len_a, ByteText b, int len_b, std::int64_t d_lo,
                                 std::int64_t d_hi, std::int64_t need, std::int64_t ceiling) const {
  const ScoreTable &t = *scores_;
  const std::int64_t each = std::max(t.gap_open, t.gap_extend);
  const std::int64_t unpaired = 2 * each;
  const std::int32_t *scores = t.byte_scores.data();
  std::int64_t bound = ceiling + std::abs(static_cast<std::int64_t>(len_a) - len_b) * each;
  if (bound < need)
    return false;
  // The walk starts a third of the way in, where CDR3s differ most, and wraps around: the
  // bound is a sum, so the order only decides how soon the walk stops.
  if (len_a <= len_b) {
    const std::int64_t start = len_a / 3;
    for (std::int64_t k = 0, i = start; k < len_a; ++k, i = i + 1 == len_a ? 0 : i + 1) {
      const std::int32_t *row = scores + 256 * static_cast<std::size_t>(a[i]);
      const std::int64_t lo = std::max<std::int64_t>(0, i + d_lo);
      const std::int64_t hi = std::min<std::int64_t>(len_b - 1, i + d_hi);
      std::int64_t m = unpaired;
      for (std::int64_t j = lo; j <= hi; ++j)
        m = std::max<std::int64_t>(m, row[b[j]]);
      bound -= best_score_[a[i]] - m;
      if (bound < need)
        return false;
    }
  } else {
    const std::int64_t start = len_b / 3;
    for (std::int64_t k = 0, j = start; k < len_b; ++k, j = j + 1 == len_b ? 0 : j + 1) {
      const std::int64_t lo = std::max<std::int64_t>(0, j - d_hi);
      const std::int64_t hi = std::min<std::int64_t>(len_a - 1, j - d_lo);
      std::int64_t m = unpaired;
      for (std::int64_t i = lo; i <= hi; ++i)
        m = std::max<std::int64_t>(m, scores[256 * static_cast<std::size_t>(a[i]) + b[j]]);
      bound -= best_score_[b[j]] - m;
      if (bound < need)
        return false;
    }
  }
  return true;
}

bool FieldDistance::alignment_within(const char *a, int len_a, const char *b, int len_b,
                                     DpWorkspace &ws, double &distance) const {
  return alignment_pair(a, len_a, facts_of(a, len_a), b, len_b, facts_of(b, len_b), ws, distance);
}

bool FieldDistance::alignment_pair(const char *a, int len_a, const SelfFacts &fa, const char *b,
                                   int len_b, const SelfFacts &fb, DpWorkspace &ws,
                                   double &distance) const {
  const std::int64_t self = std::min(fa.self, fb.self);
  const std::int64_t g = std::abs(static_cast<std::int64_t>(len_a) - len_b);
  const ScoreTable &t = *scores_;
  const std::int64_t gaps =
      g == 0 ? 0 : t.gap_open + (g - 1) * std::max<std::int64_t>(t.gap_open, t.gap_extend);
  // S(a, b) can reach no more than this.
  const std::int64_t top = std::min(fa.ceiling, fb.ceiling) + gaps;
  if (static_cast<double>(self - top) > threshold_)
    return false;
  std::int64_t need = minus_infinity;
  const double lowest = std::ceil(static_cast<double>(self) - threshold_);
  if (lowest > -1e18)
    need = static_cast<std::int64_t>(lowest);
  // The most gap positions an alignment within the threshold can hold: S(a, b) is at most the
  // smaller ceiling plus the cost of its gaps, so that cost is at most `room`.
  std::int64_t max_gaps = static_cast<std::int64_t>(len_a) + len_b;
  const double room = threshold_ + static_cast<double>(std::min(fa.ceiling, fb.ceiling) - self);
  const double open = t.gap_open;
  const double each = std::max(t.gap_open, t.gap_extend);
  if (std::isfinite(room) && each < 0.0) {
    const double most = room < -open ? 0.0 : 1.0 + std::floor((room + open) / -each);
    max_gaps = std::min<std::int64_t>(max_gaps, static_cast<std::int64_t>(std::max(0.0, most)));
  } else if (std::isfinite(room) && room < -open) {
    max_gaps = 0;
  }
  ByteText ua = reinterpret_cast<ByteText>(a), ub = reinterpret_cast<ByteText>(b);
  if (need > minus_infinity) {
    std::int64_t d_lo, d_hi;
    alignment_band(len_a, len_b, max_gaps, d_lo, d_hi);
    if (!band_reaches(ua, len_a, ub, len_b, d_lo, d_hi, need,
                      len_a <= len_b ? fa.ceiling : fb.ceiling))
      return false;
  }
  std::int64_t score = 0;
  if (!align(ua, len_a, ub, len_b, need, max_gaps, ws, score))
    return false;
  const double d = static_cast<double>(self - score);
  if (!(d <= threshold_))
    return false;
  distance = d;
  return true;
}
