// Similarity edge list: every pair of input positions whose sequences lie within a threshold
// under an edit distance or an alignment-derived distance, optionally only within label groups.
// R's thread validates, merges identical inputs into unique entries, groups them and builds
// the candidate indexes; one OpenMP region then searches chunks of 32 uids, each chunk writing
// rows into a buffer of its own; R's thread joins the buffers in chunk order, so rows come out
// in the single-thread order whatever the team size. Indexes and scorer are read-only shared.

#include "similarity_edges.h"

#include "routine_support.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int chunk_size = 32;
constexpr int max_indexed_budget = 3;
constexpr std::int64_t neighbourhood_limit = 4096;
constexpr std::int64_t neighbourhood_abort = 1000000;
constexpr int unknown_residue_score = -4;
constexpr int profile_max_length = 255;

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Truncates toward zero into the 32-bit range. A value at or beyond 2^31 means no limit at all;
// NaN (only 0 x -Inf gets here) and anything below the range are "no pair", INT_MIN.
int clamp_limit(double x) {
  if (!(x > -2147483649.0))
    return INT_MIN;
  if (x >= 2147483648.0)
    return INT_MAX;
  return static_cast<int>(x);
}

int budget_for_length(double threshold, int length) {
  if (threshold >= 1.0)
    return clamp_limit(threshold);
  return clamp_limit(threshold * static_cast<double>(length) + 1e-9);
}

void stop_formatted(const char *fmt, long long a, long long b) {
  char msg[256];
  std::snprintf(msg, sizeof msg, fmt, a, b);
  Rcpp::stop(msg);
}

} // namespace

// One multiply per 8-byte word and a full mix at the end: the top bits (the postings'
// directory) and the low bits (open addressing) both depend on every input byte.
std::uint64_t hash_bytes(const char *p, std::size_t n) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = static_cast<std::uint64_t>(n) * 0xD6E8FEB86659FD93ULL;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  return mix64(h);
}

// ---------------------------------------------------------------------------------------------
// Posting index and variant set

// Keys arrive in ascending uid order. They are distributed by the top bits of their hash
// (stable counting passes, which also yield the directory), then each small bucket is put in
// hash order by a stable insertion sort (or a sort on (hash, uid) when large), so the uids of
// one hash stay ascending.
void PostingIndex::build(std::vector<std::uint64_t> &key_hashes, std::vector<int> &key_uids) {
  const std::size_t n = key_hashes.size();
  int bits = 0;
  while (bits < 30 && (std::size_t(1) << (bits + 1)) <= n)
    ++bits;
  shift = 64 - bits;
  const std::size_t slot_count = std::size_t(1) << bits;
  auto prefix = [&](std::uint64_t h) {
    return bits == 0 ? std::size_t(0) : static_cast<std::size_t>(h >> shift);
  };
  // Scatter in two stable rounds: the top (up to) 12 bits across the whole array, then the
  // remaining bits within each coarse range, where the counts and writes stay in cache; the
  // second round fills the directory.
  const int coarse_bits = std::min(bits, 12);
  const int fine_bits = bits - coarse_bits;
  const std::size_t coarse_count = std::size_t(1) << coarse_bits;
  const std::size_t fine_count = std::size_t(1) << fine_bits;
  hashes.resize(n);
  uids.resize(n);
  directory.assign(slot_count + 1, n);
  std::vector<std::size_t> coarse_start(coarse_count + 1, 0);
  for (std::size_t e = 0; e < n; ++e)
    ++coarse_start[(prefix(key_hashes[e]) >> fine_bits) + 1];
  for (std::size_t c = 0; c < coarse_count; ++c)
    coarse_start[c + 1] += coarse_start[c];
  {
    std::vector<std::size_t> next(coarse_start.begin(), coarse_start.end() - 1);
    for (std::size_t e = 0; e < n; ++e) {
      const std::size_t to = next[prefix(key_hashes[e]) >> fine_bits]++;
      hashes[to] = key_hashes[e];
      uids[to] = key_uids[e];
    }
  }
  std::vector<std::size_t> fine_next(fine_count + 1);
  const std::size_t fine_mask = fine_count - 1;
  for (std::size_t c = 0; c < coarse_count; ++c) {
    const std::size_t lo = coarse_start[c], hi = coarse_start[c + 1];
    std::fill(fine_next.begin(), fine_next.end(), 0);
    for (std::size_t e = lo; e < hi; ++e)
      ++fine_next[(prefix(hashes[e]) & fine_mask) + 1];
    fine_next[0] = lo;
    for (std::size_t f = 0; f < fine_count; ++f)
      fine_next[f + 1] += fine_next[f];
    for (std::size_t f = 0; f < fine_count; ++f)
      directory[(c << fine_bits) + f] = fine_next[f];
    if (fine_bits == 0 || hi - lo < 2)
      continue;
    // key_hashes / key_uids serve as scratch for the coarse range.
    std::copy(hashes.begin() + lo, hashes.begin() + hi, key_hashes.begin());
    std::copy(uids.begin() + lo, uids.begin() + hi, key_uids.begin());
    for (std::size_t e = 0; e < hi - lo; ++e) {
      const std::size_t to = fine_next[prefix(key_hashes[e]) & fine_mask]++;
      hashes[to] = key_hashes[e];
      uids[to] = key_uids[e];
    }
  }
  std::vector<std::uint64_t>().swap(key_hashes);
  std::vector<int>().swap(key_uids);

  // Sort each bucket, drop repeated (hash, uid) pairs (two keys of one uid sharing a hash) and
  // close the gaps, moving the directory along.
  std::size_t kept = 0;
  for (std::size_t p = 0; p < slot_count; ++p) {
    const std::size_t lo = directory[p], hi = directory[p + 1];
    if (hi - lo > 64) {
      // Many keys sharing a hash need no moves; many distinct ones in one bucket go here.
      std::vector<std::pair<std::uint64_t, int>> bucket(hi - lo);
      for (std::size_t e = lo; e < hi; ++e)
        bucket[e - lo] = {hashes[e], uids[e]};
      std::sort(bucket.begin(), bucket.end());
      for (std::size_t e = lo; e < hi; ++e) {
        hashes[e] = bucket[e - lo].first;
        uids[e] = bucket[e - lo].second;
      }
    }
    for (std::size_t e = lo + 1; e < hi; ++e) {
      const std::uint64_t h = hashes[e];
      const int u = uids[e];
      std::size_t at = e;
      while (at > lo && hashes[at - 1] > h) {
        hashes[at] = hashes[at - 1];
        uids[at] = uids[at - 1];
        --at;
      }
      hashes[at] = h;
      uids[at] = u;
    }
    directory[p] = kept;
    const std::size_t first = kept;
    for (std::size_t e = lo; e < hi; ++e) {
      if (kept > first && hashes[kept - 1] == hashes[e] && uids[kept - 1] == uids[e])
        continue;
      hashes[kept] = hashes[e];
      uids[kept] = uids[e];
      ++kept;
    }
  }
  directory[slot_count] = kept;
  hashes.resize(kept);
  uids.resize(kept);
}

std::pair<const int *, const int *> PostingIndex::find(std::uint64_t hash) const {
  if (hashes.empty())
    return {nullptr, nullptr};
  const std::size_t p = shift >= 64 ? 0 : static_cast<std::size_t>(hash >> shift);
  const std::uint64_t *lo = hashes.data() + directory[p];
  const std::uint64_t *hi = hashes.data() + directory[p + 1];
  const std::uint64_t *first = std::lower_bound(lo, hi, hash);
  const std::uint64_t *last = first;
  while (last != hi && *last == hash)
    ++last;
  return {uids.data() + (first - hashes.data()), uids.data() + (last - hashes.data())};
}

void PostingIndex::find_many(const std::vector<std::uint64_t> &keys,
                             std::vector<std::pair<const int *, const int *>> &found) const {
  found.clear();
  if (hashes.empty())
    return;
  const std::size_t count = keys.size();
  auto slot = [&](std::uint64_t h) {
    return shift >= 64 ? std::size_t(0) : static_cast<std::size_t>(h >> shift);
  };
#if defined(__GNUC__)
  for (std::size_t e = 0; e < count; ++e)
    __builtin_prefetch(directory.data() + slot(keys[e]));
#endif
  found.resize(count);
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t p = slot(keys[e]);
    found[e] = {uids.data() + directory[p], uids.data() + directory[p + 1]};
#if defined(__GNUC__)
    __builtin_prefetch(hashes.data() + directory[p]);
#endif
  }
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint64_t *lo = hashes.data() + (found[e].first - uids.data());
    const std::uint64_t *hi = hashes.data() + (found[e].second - uids.data());
    const std::uint64_t *first = std::lower_bound(lo, hi, keys[e]);
    const std::uint64_t *last = first;
    while (last != hi && *last == keys[e])
      ++last;
    found[e] = {uids.data() + (first - hashes.data()), uids.data() + (last - hashes.data())};
#if defined(__GNUC__)
    if (first != last)
      __builtin_prefetch(found[e].first);
#endif
  }
}

void segment_key(const char *q, int q_len, const SegmentIndex &index, int s, std::string &key) {
  key.clear();
  key.push_back(static_cast<char>((s + 1) & 0xFF));
  const int start = index.segment_starts[s];
  if (start < q_len)
    key.append(q + start, std::min(index.segment_lengths[s], q_len - start));
}

// Deletion variants are keyed by a polynomial hash, sum of (byte + 1) x B^t over positions t
// (mod 2^64), passed through mix64 with the length. B is odd and so invertible: deleting
// position i of a string with prefix sums P gives P[i] + (P[n] - P[i + 1]) / B, so every
// variant costs a few multiplications, and equal strings hash alike whatever the path.
namespace {

constexpr std::uint64_t poly_base = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t inverse_of(std::uint64_t b) {
  std::uint64_t x = b; // Newton's iteration doubles the correct low bits each round
  for (int round = 0; round < 6; ++round)
    x *= 2 - b * x;
  return x;
}

constexpr std::uint64_t poly_inverse = inverse_of(poly_base);
static_assert(poly_base * poly_inverse == 1, "the base must be invertible");

inline std::uint64_t finish_variant(std::uint64_t raw, int len) {
  return mix64(raw ^ (static_cast<std::uint64_t>(len) * 0xD6E8FEB86659FD93ULL));
}

// Visits the deletions at positions start, start + 1, ... of the string whose prefix sums are
// P[start..len], so that every set of up to `left` deleted positions of the original comes up
// exactly once: at most C(m, 1) + ... + C(m, d) hashes, the bound the size test checks. A
// string can still come up twice (deleting either of two equal neighbours); callers dedupe.
// Only P[j] for j >= start is read, and only those entries of the child's sums are written.
void delete_hashed(const std::uint64_t *P, int len, int start, int left, DeletionScratch &scratch,
                   int depth) {
  const std::uint64_t whole = P[len];
  for (int i = start; i < len; ++i) {
    scratch.hashes.push_back(finish_variant(P[i] + (whole - P[i + 1]) * poly_inverse, len - 1));
    if (left > 1 && i < len - 1) {
      std::vector<std::uint64_t> &child = scratch.prefixes[depth + 1];
      child[i] = P[i];
      for (int j = i + 1; j < len; ++j)
        child[j] = P[i] + (P[j + 1] - P[i + 1]) * poly_inverse;
      delete_hashed(child.data(), len - 1, i, left - 1, scratch, depth + 1);
    }
  }
}

} // namespace

std::uint64_t variant_hash(const char *q, int q_len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(q);
  std::uint64_t raw = 0, power = 1;
  for (int t = 0; t < q_len; ++t) {
    raw += (static_cast<std::uint64_t>(s[t]) + 1) * power;
    power *= poly_base;
  }
  return finish_variant(raw, q_len);
}

void add_deletion_variants(const char *q, int q_len, int d, DeletionScratch &variants) {
  if (d <= 0 || q_len <= 0)
    return;
  const std::size_t levels = static_cast<std::size_t>(std::min(d, q_len)) + 1;
  if (variants.prefixes.size() < levels)
    variants.prefixes.resize(levels);
  for (auto &level : variants.prefixes)
    if (level.size() < static_cast<std::size_t>(q_len) + 1)
      level.resize(q_len + 1);
  std::uint64_t *P = variants.prefixes[0].data();
  const unsigned char *s = reinterpret_cast<const unsigned char *>(q);
  std::uint64_t power = 1;
  P[0] = 0;
  for (int t = 0; t < q_len; ++t) {
    P[t + 1] = P[t] + (static_cast<std::uint64_t>(s[t]) + 1) * power;
    power *= poly_base;
  }
  delete_hashed(P, q_len, 0, std::min(d, q_len), variants, 0);
}

// ---------------------------------------------------------------------------------------------
// Pair check

PairScorer::PairScorer(double threshold_, Normalization normalization_, MetricKind metric_,
                       const ScoreTable *scores_)
    : threshold(threshold_), normalization(normalization_), metric(metric_), scores(scores_),
      relative(!(threshold_ >= 1.0)), absolute_limit(clamp_limit(threshold_)) {}

int PairScorer::limit(int len_a, int len_b) const {
  if (!relative)
    return absolute_limit;
  const double base = normalization == Normalization::length
                          ? (static_cast<double>(len_a) + static_cast<double>(len_b)) * 0.5
                          : static_cast<double>(std::max(len_a, len_b));
  return clamp_limit(base * threshold + 1e-9);
}

namespace {

using ByteText = const unsigned char *;

bool hamming_within(ByteText a, ByteText b, int len, int limit, std::int64_t &d) {
  int count = 0;
  for (int p = 0; p < len; ++p) {
    if (a[p] != b[p] && ++count > limit)
      return false;
  }
  d = count;
  return true;
}

// Banded on one row: only cells within `band` of the diagonal are computed; the cell left of
// the band holds band + 2 and the one right of it still holds its initial value, above band.
bool levenshtein_within(ByteText a, int len_a, ByteText b, int len_b, int limit, DpWorkspace &ws,
                        std::int64_t &d) {
  // No Levenshtein distance exceeds the longer length, so a wider band changes no result.
  const std::int64_t band =
      std::min<std::int64_t>(limit, static_cast<std::int64_t>(std::max(len_a, len_b)) + 1);
  const std::size_t cells = static_cast<std::size_t>(len_b) + 1;
  if (ws.row.size() < cells)
    ws.row.resize(cells);
  std::int64_t *row = ws.row.data();
  for (std::int64_t k = 0; k <= len_b; ++k)
    row[k] = k;
  for (std::int64_t i = 1; i <= len_a; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(1, i - band);
    const std::int64_t hi = std::min<std::int64_t>(len_b, i + band);
    std::int64_t diag = row[lo - 1];
    row[0] = i;
    if (i - band >= 2)
      row[lo - 1] = band + 2;
    std::int64_t rowmin = i;
    const unsigned char ca = a[i - 1];
    for (std::int64_t k = lo; k <= hi; ++k) {
      const std::int64_t up = row[k];
      const std::int64_t cost = ca != b[k - 1];
      std::int64_t v = std::min(row[k - 1] + 1, up + 1);
      v = std::min(v, diag + cost);
      row[k] = v;
      diag = up;
      rowmin = std::min(rowmin, v);
    }
    if (rowmin > band)
      return false;
  }
  d = row[len_b];
  return true;
}

// Unrestricted Damerau-Levenshtein (Lowrance-Wagner) over the full table.
bool damerau_within(ByteText a, int len_a, ByteText b, int len_b, int limit, DpWorkspace &ws,
                    std::int64_t &d) {
  const std::size_t cols = static_cast<std::size_t>(len_b) + 1;
  const std::size_t cells = (static_cast<std::size_t>(len_a) + 1) * cols;
  if (ws.matrix.size() < cells)
    ws.matrix.resize((static_cast<std::size_t>(len_a) + 6) * (cols + 5));
  std::int64_t *D = ws.matrix.data();
  for (std::int64_t i = 0; i <= len_a; ++i)
    D[i * cols] = i;
  for (std::int64_t j = 0; j <= len_b; ++j)
    D[j] = j;
  ws.last_row.fill(0);
  const std::int64_t impossible = static_cast<std::int64_t>(limit) + 2;
  for (int i = 1; i <= len_a; ++i) {
    std::int64_t *cur = D + static_cast<std::size_t>(i) * cols;
    const std::int64_t *prev = cur - cols;
    const unsigned char ca = a[i - 1];
    int db = 0;
    std::int64_t rowmin = i;
    for (int j = 1; j <= len_b; ++j) {
      const unsigned char cb = b[j - 1];
      const int i1 = ws.last_row[cb];
      const int j1 = db;
      const std::int64_t cost = ca == cb ? 0 : 1;
      const std::int64_t trans =
          (i1 > 0 && j1 > 0)
              ? D[static_cast<std::size_t>(i1 - 1) * cols + (j1 - 1)] + (i - i1) + (j - j1) - 1
              : impossible;
      std::int64_t v = std::min(prev[j - 1] + cost, cur[j - 1] + 1);
      v = std::min(v, prev[j] + 1);
      v = std::min(v, trans);
      cur[j] = v;
      if (cost == 0)
        db = j;
      rowmin = std::min(rowmin, v);
    }
    ws.last_row[ca] = i;
    if (rowmin > limit)
      return false;
  }
  d = D[static_cast<std::size_t>(len_a) * cols + len_b];
  return true;
}

// 5 x length - score without overflow: every cell is a sum of at most len_a + len_b + 1 terms
// of at most 2^31 in magnitude, so the score itself fits, and the difference saturates.
std::int64_t score_to_distance(std::int64_t five_length, std::int64_t score) {
  if (score <= five_length - std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(0, five_length - score);
}

// Global and local alignment, two rolling rows of the grid (only the previous row is read).
std::int64_t align_distance(ByteText a, int len_a, ByteText b, int len_b, const ScoreTable &t,
                            bool local, DpWorkspace &ws) {
  const std::size_t cols = static_cast<std::size_t>(len_b) + 1;
  if (ws.matrix.size() < 2 * cols)
    ws.matrix.resize(2 * (cols + 5));
  std::int64_t *prev = ws.matrix.data();
  std::int64_t *cur = prev + cols;
  const std::int64_t open = t.gap_open, extend = t.gap_extend;
  prev[0] = 0;
  for (std::int64_t j = 1; j <= len_b; ++j)
    prev[j] = local ? 0 : open + (j - 1) * extend;
  std::int64_t best = 0;
  for (std::int64_t i = 1; i <= len_a; ++i) {
    cur[0] = local ? 0 : open + (i - 1) * extend;
    const std::int32_t *srow = t.byte_scores.data() + 256 * static_cast<std::size_t>(a[i - 1]);
    for (std::int64_t j = 1; j <= len_b; ++j) {
      std::int64_t v = prev[j - 1] + srow[b[j - 1]];
      v = std::max(v, prev[j] + extend);
      v = std::max(v, cur[j - 1] + extend);
      if (local) {
        v = std::max<std::int64_t>(v, 0);
        best = std::max(best, v);
      }
      cur[j] = v;
    }
    std::swap(prev, cur);
  }
  if (local)
    return score_to_distance(5 * static_cast<std::int64_t>(std::min(len_a, len_b)), best);
  return score_to_distance(5 * static_cast<std::int64_t>(std::max(len_a, len_b)), prev[len_b]);
}

} // namespace

bool PairScorer::evaluate(const char *a_chars, int len_a, const char *b_chars, int len_b,
                          DpWorkspace &ws, double &distance) const {
  const int m = std::max(len_a, len_b);
  if (m == 0)
    return false;
  const int L = limit(len_a, len_b);
  ByteText a = reinterpret_cast<ByteText>(a_chars);
  ByteText b = reinterpret_cast<ByteText>(b_chars);
  std::int64_t d = 0;
  const bool alignment = metric == MetricKind::nw || metric == MetricKind::sw;
  if (!alignment &&
      std::abs(static_cast<std::int64_t>(len_a) - len_b) > static_cast<std::int64_t>(L))
    return false;
  switch (metric) {
  case MetricKind::hamming:
    if (len_a != len_b || !hamming_within(a, b, len_a, L, d))
      return false;
    break;
  case MetricKind::damerau:
    if (!damerau_within(a, len_a, b, len_b, L, ws, d))
      return false;
    break;
  case MetricKind::nw:
  case MetricKind::sw:
    d = align_distance(a, len_a, b, len_b, *scores, metric == MetricKind::sw, ws);
    break;
  case MetricKind::levenshtein:
  default:
    if (!levenshtein_within(a, len_a, b, len_b, L, ws, d))
      return false;
    break;
  }
  if (d > L)
    return false;
  double r = static_cast<double>(d);
  if (normalization == Normalization::maxlen)
    r = r / static_cast<double>(m);
  else if (normalization == Normalization::length)
    r = r / ((static_cast<double>(len_a) + static_cast<double>(len_b)) * 0.5);
  if (threshold < 1.0 && normalization != Normalization::none && !(r <= threshold))
    return false;
  distance = r;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Substitution matrix

ScoreTable parse_matrix(const Rcpp::NumericMatrix &matrix, const Rcpp::CharacterVector &alphabet,
                        int gap_open, int gap_extend) {
  const int n = matrix.nrow();
  const int cols = matrix.ncol();
  if (cols < n)
    stop_formatted("`subst_matrix` must have at least as many columns as rows (%lld < %lld).", cols,
                   n);
  if (alphabet.size() < n)
    stop_formatted("`subst_matrix` has %lld row names for %lld rows.", alphabet.size(), n);
  ScoreTable t;
  t.gap_open = gap_open;
  t.gap_extend = gap_extend;
  t.scores.assign(static_cast<std::size_t>(n) * n, 0);
  const double *values = matrix.begin();
  for (int i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(alphabet, i);
    if (LENGTH(name) > 0)
      t.residue_index[static_cast<unsigned char>(R_CHAR(name)[0])] = i;
    for (int j = 0; j < n; ++j) {
      const double v = values[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
      const double whole = std::trunc(v);
      if (!std::isfinite(v) || whole < -2147483648.0 || whole > 2147483647.0)
        stop_formatted("`subst_matrix` element [%lld, %lld] is not a finite 32-bit integer value.",
                       i + 1, j + 1);
      t.scores[static_cast<std::size_t>(i) * n + j] = static_cast<std::int32_t>(whole);
    }
  }
  t.byte_scores.assign(256 * 256, unknown_residue_score);
  for (int x = 0; x < 256; ++x) {
    const int rx = t.residue_index[x];
    if (rx < 0)
      continue;
    for (int y = 0; y < 256; ++y) {
      const int ry = t.residue_index[y];
      if (ry >= 0)
        t.byte_scores[x * 256 + y] = t.scores[static_cast<std::size_t>(rx) * n + ry];
    }
  }
  return t;
}

namespace {

ScoreTable default_score_table(int gap_open, int gap_extend) {
  static const char *const residues[] = {"A", "C", "D", "E", "F", "G", "H", "I", "K", "L",
                                         "M", "N", "P", "Q", "R", "S", "T", "V", "W", "Y"};
  constexpr int size = 20;
  Rcpp::NumericMatrix m(size, size);
  Rcpp::CharacterVector names(size);
  for (int i = 0; i < size; ++i) {
    names[i] = residues[i];
    for (int j = 0; j < size; ++j)
      m(i, j) = i == j ? 1.0 : -1.0;
  }
  return parse_matrix(m, names, gap_open, gap_extend);
}

// ---------------------------------------------------------------------------------------------
// Candidate indexes

struct CandidateIndexes {
  std::vector<SequenceGroup> groups;
  std::vector<int> group_of;
  std::vector<HammingTable> hamming_tables;
  std::vector<DeletionIndex> deletion_indexes;
  std::vector<ResidueProfile> profiles;
};

// 1 + C(m, 1) + ... + C(m, d) bounds the deletion neighbourhood of a sequence of m bytes; the
// sum stops growing once it passes `neighbourhood_abort`, so no term can wrap.
std::int64_t neighbourhood_bound(int m, int d) {
  std::int64_t c = 1, total = 1;
  for (int j = 1; j <= d && total <= neighbourhood_abort; ++j) {
    c = c * (static_cast<std::int64_t>(m) - j + 1) / j;
    total += c;
  }
  return total;
}

bool neighbourhood_fits(int m, int d) {
  const std::int64_t total = neighbourhood_bound(m, d);
  return total <= neighbourhood_abort && total <= neighbourhood_limit;
}

void build_segment_index(const std::vector<int> &bucket, int length, int budget,
                         const UniqueSequences &seqs, SegmentIndex &index) {
  if (length <= budget) {
    index.all_pairs = true;
    return;
  }
  if (budget < 0)
    return; // no segments: no candidates
  const int count = budget + 1;
  const int base = length / count, rem = length % count;
  index.segment_count = count;
  index.segment_starts.resize(count);
  index.segment_lengths.resize(count);
  for (int s = 0, at = 0; s < count; ++s) {
    index.segment_starts[s] = at;
    index.segment_lengths[s] = base + (s < rem ? 1 : 0);
    at += index.segment_lengths[s];
  }
  std::vector<std::uint64_t> hashes;
  std::vector<int> uids;
  hashes.reserve(bucket.size() * static_cast<std::size_t>(count));
  uids.reserve(hashes.capacity());
  std::string key;
  for (int uid : bucket) {
    for (int s = 0; s < count; ++s) {
      segment_key(seqs.text(uid), length, index, s, key);
      hashes.push_back(hash_bytes(key.data(), key.size()));
      uids.push_back(uid);
    }
  }
  index.keys.build(hashes, uids);
}

void build_deletion_index(const SequenceGroup &group, MetricKind metric,
                          const UniqueSequences &seqs, const std::vector<int> &lengths,
                          DeletionIndex &index) {
  const int budget = group.edit_budget;
  if (budget < 0 || budget > max_indexed_budget)
    return;
  // Whether a group is indexed decides its candidate order (uid order when indexed, length
  // buckets otherwise), so the size test counts two deletions per damerau edit. The postings
  // need only one: a pair within k edits keeps a common subsequence after at most k deletions
  // on each side, a transposed pair losing one of its two bytes on both sides. A damerau group
  // that fails the test but whose one-per-edit neighbourhood is small still gets postings,
  // searched in the length-bucket order of an unindexed group.
  const int tested = metric == MetricKind::damerau ? 2 * budget : budget;
  const bool enabled = tested == 0 || neighbourhood_fits(group.longest_length, tested);
  if (!enabled &&
      (metric != MetricKind::damerau || !neighbourhood_fits(group.longest_length, budget)))
    return;
  const int d = budget;
  index.enabled = enabled;
  index.ordered_by_length = !enabled;
  index.deletions = d;
  std::vector<std::uint64_t> hashes;
  std::vector<int> uids;
  std::size_t keys = 0;
  for (int uid : group.uids)
    keys += neighbourhood_bound(lengths[uid], d);
  hashes.reserve(keys);
  uids.reserve(keys);
  // The postings drop a uid filed twice under one hash, so repeats need no set here.
  DeletionScratch scratch;
  std::size_t done = 0;
  for (int uid : group.uids) {
    // This runs on R's thread, so Ctrl-C is checked here directly; it throws, and RAII
    // releases what was built.
    if ((++done & 1023) == 0)
      Rcpp::checkUserInterrupt();
    const char *s = seqs.text(uid);
    scratch.hashes.clear();
    scratch.hashes.push_back(variant_hash(s, lengths[uid]));
    add_deletion_variants(s, lengths[uid], d, scratch);
    hashes.insert(hashes.end(), scratch.hashes.begin(), scratch.hashes.end());
    uids.insert(uids.end(), scratch.hashes.size(), uid);
  }
  index.variants.build(hashes, uids);
}

CandidateIndexes build_indexes(std::vector<std::vector<int>> &group_uids,
                               const UniqueSequences &seqs, const std::vector<int> &lengths,
                               double threshold, MetricKind metric) {
  CandidateIndexes ix;
  const std::size_t unique_count = lengths.size();
  ix.group_of.assign(unique_count, 0);
  ix.groups.resize(group_uids.size());
  for (std::size_t g = 0; g < group_uids.size(); ++g) {
    SequenceGroup &group = ix.groups[g];
    group.uids.swap(group_uids[g]);
    for (int uid : group.uids) {
      ix.group_of[uid] = static_cast<int>(g);
      group.length_buckets[lengths[uid]].push_back(uid);
      group.longest_length = std::max(group.longest_length, lengths[uid]);
    }
    group.edit_budget = budget_for_length(threshold, group.longest_length);
  }

  if (metric == MetricKind::hamming) {
    ix.hamming_tables.resize(ix.groups.size());
    for (std::size_t g = 0; g < ix.groups.size(); ++g) {
      for (const auto &bucket : ix.groups[g].length_buckets) {
        if (bucket.first == 0 || bucket.second.size() < 2)
          continue;
        SegmentIndex index;
        build_segment_index(bucket.second, bucket.first, budget_for_length(threshold, bucket.first),
                            seqs, index);
        ix.hamming_tables[g].emplace(bucket.first, std::move(index));
      }
    }
  }

  ix.deletion_indexes.resize(ix.groups.size());
  if (metric == MetricKind::levenshtein || metric == MetricKind::damerau) {
    for (std::size_t g = 0; g < ix.groups.size(); ++g)
      build_deletion_index(ix.groups[g], metric, seqs, lengths, ix.deletion_indexes[g]);

    ix.profiles.resize(unique_count);
    for (std::size_t u = 0; u < unique_count; ++u) {
      ResidueProfile &p = ix.profiles[u];
      std::memset(p.bins, 0, sizeof p.bins);
      if (lengths[u] > profile_max_length)
        continue;
      const unsigned char *s = reinterpret_cast<const unsigned char *>(seqs.text(u));
      for (int j = 0; j < lengths[u]; ++j)
        ++p.bins[s[j] & 31];
    }
  }
  return ix;
}

// ---------------------------------------------------------------------------------------------
// Parallel search

struct SearchScratch {
  DpWorkspace ws;
  std::vector<int> candidates;
  DeletionScratch variants;
  std::vector<std::pair<const int *, const int *>> found;
  std::string key;
};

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

class EntrySearch {
public:
  EntrySearch(const EdgeListContext &ctx, SearchScratch &st, std::vector<EdgeRow> &rows)
      : ctx_(ctx), st_(st), rows_(rows), scorer_(*ctx.scorer), members_(*ctx.members),
        seqs_(*ctx.unique_sequences), lengths_(*ctx.unique_lengths) {}

  void run(int u) {
    const int g = (*ctx_.group_of)[u];
    const SequenceGroup &group = (*ctx_.groups)[g];
    const char *s = seqs_.text(u);
    const int n = lengths_[u];
    link_duplicates(u, s, n);
    switch (*ctx_.metric_code) {
    case MetricKind::nw:
    case MetricKind::sw:
      verify_tail(u, group.uids);
      break;
    case MetricKind::hamming:
      hamming_candidates(u, s, n, g, group);
      break;
    default:
      if ((*ctx_.deletion_indexes)[g].enabled || (*ctx_.deletion_indexes)[g].ordered_by_length)
        deletion_candidates(u, s, n, (*ctx_.deletion_indexes)[g], group.edit_budget);
      else
        bucket_candidates(u, n, group);
      break;
    }
  }

private:
  void link_duplicates(int u, const char *s, int n) {
    const std::size_t first = members_.offsets[u], last = members_.offsets[u + 1];
    if (last - first < 2)
      return;
    double r;
    if (!scorer_.evaluate(s, n, s, n, st_.ws, r))
      return;
    const int *pos = members_.positions.data();
    if (*ctx_.star_links) {
      for (std::size_t j = first + 1; j < last; ++j)
        rows_.push_back({pos[first], pos[j], r});
      return;
    }
    for (std::size_t j = first; j < last; ++j)
      for (std::size_t m = j + 1; m < last; ++m)
        rows_.push_back({pos[j], pos[m], r});
  }

  void verify(int u, int v) {
    const int la = lengths_[u], lb = lengths_[v];
    // Half the profile distance bounds the edit distance from below, so this never drops a
    // pair the check would accept.
    if (!ctx_.profiles->empty() && la <= profile_max_length && lb <= profile_max_length) {
      const int bound = (profile_distance((*ctx_.profiles)[u], (*ctx_.profiles)[v]) + 1) / 2;
      if (bound > scorer_.limit(la, lb))
        return;
    }
    accept_if_within(u, v);
  }

  void accept_if_within(int u, int v) {
    double r;
    if (!scorer_.evaluate(seqs_.text(u), lengths_[u], seqs_.text(v), lengths_[v], st_.ws, r))
      return;
    const int *pos = members_.positions.data();
    const std::size_t ub = members_.offsets[u], ue = members_.offsets[u + 1];
    const std::size_t vb = members_.offsets[v], ve = members_.offsets[v + 1];
    if (*ctx_.star_links) {
      rows_.push_back({pos[ub], pos[vb], r});
      return;
    }
    for (std::size_t x = ub; x < ue; ++x)
      for (std::size_t y = vb; y < ve; ++y)
        rows_.push_back({pos[x], pos[y], r});
  }

  void verify_tail(int u, const std::vector<int> &uids) {
    for (auto it = std::upper_bound(uids.begin(), uids.end(), u); it != uids.end(); ++it)
      verify(u, *it);
  }

  void add_tail(int u, std::pair<const int *, const int *> range) {
    for (const int *it = std::upper_bound(range.first, range.second, u); it != range.second; ++it)
      st_.candidates.push_back(*it);
  }

  void verify_candidates(int u) {
    std::vector<int> &c = st_.candidates;
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    for (int v : c)
      verify(u, v);
  }

  void hamming_candidates(int u, const char *s, int n, int g, const SequenceGroup &group) {
    const HammingTable &table = (*ctx_.hamming_tables)[g];
    const auto found = table.find(n);
    if (found == table.end())
      return;
    const SegmentIndex &index = found->second;
    if (index.all_pairs) {
      verify_tail(u, group.length_buckets.at(n));
      return;
    }
    st_.candidates.clear();
    for (int t = 0; t < index.segment_count; ++t) {
      segment_key(s, n, index, t, st_.key);
      add_tail(u, index.keys.find(hash_bytes(st_.key.data(), st_.key.size())));
    }
    verify_candidates(u);
  }

  void deletion_candidates(int u, const char *s, int n, const DeletionIndex &index,
                           int edit_budget) {
    // Strings that share a hash share a posting list, so one lookup per distinct hash
    // finds every candidate; ascending hashes also visit the postings in memory order.
    std::vector<std::uint64_t> &keys = st_.variants.hashes;
    keys.clear();
    keys.push_back(variant_hash(s, n));
    add_deletion_variants(s, n, index.deletions, st_.variants);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    index.variants.find_many(keys, st_.found);
    st_.candidates.clear();
    for (const auto &range : st_.found)
      add_tail(u, range);
    if (!index.ordered_by_length) {
      verify_candidates(u);
      return;
    }
    // The order of the length buckets n - e to n + e: by length, then uid.
    std::vector<int> &c = st_.candidates;
    const std::int64_t e = edit_budget;
    c.erase(std::remove_if(c.begin(), c.end(),
                           [&](int v) { return std::abs(std::int64_t(lengths_[v]) - n) > e; }),
            c.end());
    std::sort(c.begin(), c.end(), [&](int x, int y) {
      return lengths_[x] != lengths_[y] ? lengths_[x] < lengths_[y] : x < y;
    });
    c.erase(std::unique(c.begin(), c.end()), c.end());
    for (int v : c)
      verify(u, v);
  }

  // Without an index: the length buckets n - e to n + e, in ascending length. All lengths of a
  // bucket are equal, so the pair limit is fixed per bucket and the profile bound (half the
  // profile distance never exceeds the edit distance) screens the bucket in one tight loop.
  void bucket_candidates(int u, int n, const SequenceGroup &group) {
    const std::int64_t e = group.edit_budget;
    if (e < 0)
      return;
    const std::int64_t lo = std::max<std::int64_t>(INT_MIN, n - e);
    const std::int64_t hi = std::min<std::int64_t>(INT_MAX, n + e);
    const auto end = group.length_buckets.upper_bound(static_cast<int>(hi));
    for (auto it = group.length_buckets.lower_bound(static_cast<int>(lo)); it != end; ++it) {
      const std::vector<int> &bucket = it->second;
      const auto first = std::upper_bound(bucket.begin(), bucket.end(), u);
      if (ctx_.profiles->empty() || n > profile_max_length || it->first > profile_max_length) {
        for (auto v = first; v != bucket.end(); ++v)
          verify(u, *v);
        continue;
      }
      const int limit = scorer_.limit(n, it->first);
      if (limit < 0)
        continue;
      const std::int64_t max_profile = 2 * static_cast<std::int64_t>(limit);
      const ResidueProfile *profiles = ctx_.profiles->data();
      const ResidueProfile &query = profiles[u];
      for (auto v = first; v != bucket.end(); ++v)
        if (profile_distance(query, profiles[*v]) <= max_profile)
          accept_if_within(u, *v);
    }
  }

  const EdgeListContext &ctx_;
  SearchScratch &st_;
  std::vector<EdgeRow> &rows_;
  const PairScorer &scorer_;
  const MemberLists &members_;
  const UniqueSequences &seqs_;
  const std::vector<int> &lengths_;
};

// Chunk c covers uids 32c to 32c + 31 and writes only (*ctx.chunk_rows)[c]. Chunks are handed
// out one at a time; R's thread (thread 0) looks at R between two of its entries, since one
// entry of a large group can take a long time under the alignment metrics.
void search_edges(const EdgeListContext &ctx) {
  const int chunks =
      static_cast<int>((static_cast<std::int64_t>(ctx.unique_count) + chunk_size - 1) / chunk_size);
  RegionGuard guard;
#pragma omp parallel
  {
    const int t = thread_number();
    SearchScratch st;
#pragma omp for schedule(dynamic, 1)
    for (int c = 0; c < chunks; ++c) {
      try {
        std::vector<EdgeRow> &rows = (*ctx.chunk_rows)[c];
        EntrySearch search(ctx, st, rows);
        const int end = static_cast<int>(std::min<std::int64_t>(
            ctx.unique_count, static_cast<std::int64_t>(c + 1) * chunk_size));
        // An interrupted or failed search returns no rows, so a chunk may stop half-way.
        for (int u = c * chunk_size; u < end && !guard.stop_requested(t); ++u)
          search.run(u);
      } catch (...) {
        guard.fail(std::current_exception());
      }
    }
  }
  guard.rethrow();
}

// ---------------------------------------------------------------------------------------------
// Driver

// A label vector that is read; R_NilValue when the flag is off or the argument is NULL.
SEXP read_labels(bool match, const Rcpp::Nullable<Rcpp::CharacterVector> &labels, const char *name,
                 R_xlen_t n) {
  if (!match || labels.isNull())
    return R_NilValue;
  SEXP x = labels.get();
  if (!Rf_isString(x))
    throw Rcpp::not_compatible("Expecting a string vector: [type=%s; required=STRSXP].",
                               Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) < n) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "`%s` has %lld elements but `sequences` has %lld.", name,
                  static_cast<long long>(Rf_xlength(x)), static_cast<long long>(n));
    Rcpp::stop(msg);
  }
  return x;
}

MetricKind decode_metric(const std::string &metric) {
  if (metric == "hamming")
    return MetricKind::hamming;
  if (metric == "damerau")
    return MetricKind::damerau;
  if (metric == "nw")
    return MetricKind::nw;
  if (metric == "sw")
    return MetricKind::sw;
  return MetricKind::levenshtein;
}

Normalization decode_normalization(const std::string &normalize) {
  if (normalize == "maxlen")
    return Normalization::maxlen;
  if (normalize == "length")
    return Normalization::length;
  return Normalization::none;
}

struct TextRef {
  const char *p;
  int len;
};

// An absent label vector reads as empty labels.
inline TextRef text_at(const SequenceTexts *texts, std::size_t i) {
  if (texts == nullptr)
    return {"", 0};
  return {texts->text(i), texts->length(i)};
}

struct UniqueEntries {
  UniqueSequences seqs;
  std::vector<int> lengths;
  MemberLists members;
  std::vector<std::vector<int>> group_uids; // in group-index order
};

// Label pairs are told apart by a length-prefixed key, so a 0x1F inside a label cannot make
// two pairs collide. Groups are ordered by the joined key label1 + 0x1F + label2 and then by
// the length of label1: for labels without that byte this is the joined key's order alone.
UniqueEntries merge_entries(const SequenceTexts &sequences, const SequenceTexts *labels1,
                            const SequenceTexts *labels2, int n) {
  std::vector<int> group_of_position;
  std::vector<int> group_first_position;
  if (labels1 != nullptr || labels2 != nullptr) {
    group_of_position.resize(n);
    std::unordered_map<std::string, int> group_ids;
    std::string key;
    for (int i = 0; i < n; ++i) {
      const TextRef l1 = text_at(labels1, i), l2 = text_at(labels2, i);
      key.assign(reinterpret_cast<const char *>(&l1.len), sizeof l1.len);
      key.append(l1.p, l1.len);
      key.append(l2.p, l2.len);
      auto ins = group_ids.emplace(key, static_cast<int>(group_first_position.size()));
      if (ins.second)
        group_first_position.push_back(i);
      group_of_position[i] = ins.first->second;
    }
  } else {
    group_first_position.push_back(0);
  }

  UniqueEntries out;
  std::vector<int> entry_group;
  std::vector<std::uint64_t> entry_hash;
  std::vector<int> entry_of(n);
  std::size_t cap = 16;
  while (cap < 2 * static_cast<std::size_t>(n))
    cap <<= 1;
  std::vector<int> slots(cap, -1);
  const std::size_t mask = cap - 1;
  out.seqs.starts.push_back(0);
  for (int i = 0; i < n; ++i) {
    const TextRef s = text_at(&sequences, i);
    const int g = group_of_position.empty() ? 0 : group_of_position[i];
    const std::uint64_t h = mix64(hash_bytes(s.p, static_cast<std::size_t>(s.len)) ^
                                  (static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ULL));
    std::size_t at = h & mask;
    int uid = -1;
    while (slots[at] >= 0) {
      const int e = slots[at];
      if (entry_hash[e] == h && entry_group[e] == g && out.lengths[e] == s.len &&
          std::memcmp(out.seqs.text(e), s.p, static_cast<std::size_t>(s.len)) == 0) {
        uid = e;
        break;
      }
      at = (at + 1) & mask;
    }
    if (uid < 0) {
      uid = static_cast<int>(out.lengths.size());
      slots[at] = uid;
      out.seqs.bytes.append(s.p, static_cast<std::size_t>(s.len));
      out.seqs.starts.push_back(out.seqs.bytes.size());
      out.lengths.push_back(s.len);
      entry_group.push_back(g);
      entry_hash.push_back(h);
    }
    entry_of[i] = uid;
  }
  out.seqs.starts.pop_back(); // starts[u] is where uid u begins
  std::vector<int>().swap(slots);

  const std::size_t unique_count = out.lengths.size();
  out.members.offsets.assign(unique_count + 1, 0);
  for (int i = 0; i < n; ++i)
    ++out.members.offsets[entry_of[i] + 1];
  for (std::size_t u = 0; u < unique_count; ++u)
    out.members.offsets[u + 1] += out.members.offsets[u];
  out.members.positions.resize(n);
  {
    std::vector<std::size_t> next(out.members.offsets.begin(), out.members.offsets.end() - 1);
    for (int i = 0; i < n; ++i)
      out.members.positions[next[entry_of[i]]++] = i;
  }

  const std::size_t group_count = group_first_position.size();
  std::vector<std::string> joined(group_count);
  std::vector<int> first_label_length(group_count, 0);
  for (std::size_t g = 0; g < group_count; ++g) {
    const TextRef l1 = text_at(labels1, group_first_position[g]);
    const TextRef l2 = text_at(labels2, group_first_position[g]);
    joined[g].assign(l1.p, l1.len);
    joined[g].push_back('\x1F');
    joined[g].append(l2.p, l2.len);
    first_label_length[g] = l1.len;
  }
  std::vector<int> order(group_count);
  for (std::size_t g = 0; g < group_count; ++g)
    order[g] = static_cast<int>(g);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    const int c = joined[x].compare(joined[y]);
    return c != 0 ? c < 0 : first_label_length[x] < first_label_length[y];
  });
  std::vector<int> rank(group_count);
  for (std::size_t r = 0; r < group_count; ++r)
    rank[order[r]] = static_cast<int>(r);
  out.group_uids.resize(group_count);
  for (std::size_t u = 0; u < unique_count; ++u)
    out.group_uids[rank[entry_group[u]]].push_back(static_cast<int>(u));
  return out;
}

SEXP alloc_protected(SEXPTYPE type, R_xlen_t length) {
  // An allocation failure becomes a C++ exception here, so the frames above unwind normally.
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, length); });
}

Rcpp::DataFrame rows_to_frame(std::vector<std::vector<EdgeRow>> &chunk_rows) {
  std::size_t total = 0;
  for (const auto &rows : chunk_rows)
    total += rows.size();
  if (total > static_cast<std::size_t>(INT_MAX)) {
    char msg[256];
    std::snprintf(msg, sizeof msg,
                  "The edge list has %llu rows, more than the 2147483647 a data frame can hold.",
                  static_cast<unsigned long long>(total));
    Rcpp::stop(msg);
  }
  const R_xlen_t nrow = static_cast<R_xlen_t>(total);
  Rcpp::IntegerVector col_i(alloc_protected(INTSXP, nrow));
  Rcpp::IntegerVector col_k(alloc_protected(INTSXP, nrow));
  Rcpp::NumericVector col_dist(alloc_protected(REALSXP, nrow));
  int *pi = col_i.begin(), *pk = col_k.begin();
  double *pd = col_dist.begin();
  std::size_t r = 0;
  for (auto &rows : chunk_rows) {
    for (const EdgeRow &row : rows) {
      pi[r] = row.i;
      pk[r] = row.k;
      pd[r] = row.dist;
      ++r;
    }
    std::vector<EdgeRow>().swap(rows);
  }
  Rcpp::List frame = Rcpp::List::create(Rcpp::Named("i") = col_i, Rcpp::Named("k") = col_k,
                                        Rcpp::Named("dist") = col_dist);
  frame.attr("row.names") = nrow > 0
                                ? Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(nrow))
                                : Rcpp::IntegerVector(0);
  frame.attr("class") = "data.frame";
  return Rcpp::DataFrame(frame);
}

// Everything between the R arguments and the rows: merging, indexes and the search. Its
// structures are released when it returns, before R allocates the result.
std::vector<std::vector<EdgeRow>> find_edges(const SequenceTexts &sequences,
                                             const SequenceTexts *labels1,
                                             const SequenceTexts *labels2, int n,
                                             double threshold, MetricKind metric,
                                             Normalization normalization, const ScoreTable &scores,
                                             bool star) {
  UniqueEntries entries = merge_entries(sequences, labels1, labels2, n);
  CandidateIndexes ix =
      build_indexes(entries.group_uids, entries.seqs, entries.lengths, threshold, metric);
  PairScorer scorer(threshold, normalization, metric, &scores);
  const int unique_count = static_cast<int>(entries.lengths.size());
  std::vector<std::vector<EdgeRow>> chunk_rows(static_cast<std::size_t>(
      (static_cast<std::int64_t>(unique_count) + chunk_size - 1) / chunk_size));
  EdgeListContext ctx{&star,
                      &entries.members,
                      &entries.seqs,
                      &entries.lengths,
                      &chunk_rows,
                      &metric,
                      &scorer,
                      &ix.groups,
                      &ix.group_of,
                      &ix.hamming_tables,
                      &ix.deletion_indexes,
                      &ix.profiles,
                      unique_count};
  search_edges(ctx);
  return chunk_rows;
}

} // namespace

// [[Rcpp::export]]
Rcpp::DataFrame fast_edge_list(Rcpp::CharacterVector sequences, double threshold,
                               Rcpp::Nullable<Rcpp::CharacterVector> group1_labels,
                               Rcpp::Nullable<Rcpp::CharacterVector> group2_labels,
                               bool match_group1, bool match_group2, std::string metric,
                               std::string normalize,
                               Rcpp::Nullable<Rcpp::NumericMatrix> subst_matrix, int gap_open,
                               int gap_extend, std::string link_mode) {
  const bool star = link_mode == "star";
  const R_xlen_t n = sequences.size();
  if (n < 2)
    Rcpp::stop("Need at least 2 sequences.");
  if (std::isnan(threshold))
    Rcpp::stop("`threshold` must be a number, not NA or NaN.");
  if (n > INT_MAX)
    Rcpp::stop("`sequences` has more than 2147483647 elements, beyond 32-bit positions.");
  SEXP labels1 = read_labels(match_group1, group1_labels, "group1_labels", n);
  SEXP labels2 = read_labels(match_group2, group2_labels, "group2_labels", n);

  ScoreTable scores;
  if (metric == "nw" || metric == "sw") {
    if (subst_matrix.isNull()) {
      scores = default_score_table(gap_open, gap_extend);
    } else {
      Rcpp::NumericMatrix matrix(subst_matrix.get());
      SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
      SEXP row_names = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 0);
      if (Rf_isNull(row_names) && matrix.nrow() > 0)
        Rcpp::stop("`subst_matrix` must have row names naming its residues.");
      Rcpp::CharacterVector alphabet =
          Rf_isNull(row_names) ? Rcpp::CharacterVector(0) : Rcpp::CharacterVector(row_names);
      scores = parse_matrix(matrix, alphabet, gap_open, gap_extend);
    }
  }

  const SequenceTexts texts(sequences);
  std::optional<SequenceTexts> label_texts1, label_texts2;
  if (labels1 != R_NilValue)
    label_texts1.emplace(labels1);
  if (labels2 != R_NilValue)
    label_texts2.emplace(labels2);
  std::vector<std::vector<EdgeRow>> chunk_rows =
      find_edges(texts, label_texts1 ? &*label_texts1 : nullptr,
                 label_texts2 ? &*label_texts2 : nullptr, static_cast<int>(n), threshold,
                 decode_metric(metric), decode_normalization(normalize), scores, star);
  return rows_to_frame(chunk_rows);
}
