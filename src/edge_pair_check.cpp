// The pair check: one kernel per metric (Hamming, banded Levenshtein and banded unrestricted
// Damerau, which stop once the limit is passed, and global and local alignment), and PairScorer,
// which turns the threshold into the integer limit of a pair and the distance into the reported
// one. Workers call PairScorer::evaluate with their own DpWorkspace; nothing else is written.
// Tables of a million cells or more ask the workspace's stop request between rows.

#include "edge_pair_check.h"

#include "receptor_distances.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <utility>

namespace {

constexpr int unknown_residue_score = -4;

using ByteText = const unsigned char *;

// Cells computed between two questions to the stop request, and the smallest table that asks.
constexpr std::int64_t cells_per_check = 1 << 20;

// The stop request of one long table: asked every cells_per_check cells, never for short ones.
class TableStop {
public:
  TableStop(DpWorkspace &ws, std::int64_t len_a, std::int64_t len_b)
      : stop_(len_a * len_b >= cells_per_check ? ws.stop : nullptr) {}

  // After a row of `cells` cells: whether the check should give up.
  bool after_row(std::int64_t cells) {
    if (stop_ == nullptr || (done_ += cells) < cells_per_check)
      return false;
    const std::int64_t done = done_;
    done_ = 0;
    return stop_->stop_requested(done);
  }

private:
  StopCheck *stop_;
  std::int64_t done_ = 0;
};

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
  TableStop stop(ws, len_a, 2 * band + 1);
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
    if (rowmin > band || stop.after_row(hi - lo + 1))
      return false;
  }
  d = row[len_b];
  return true;
}

// The Levenshtein distance of the pattern's text (m bytes, m <= 64) and b by bit-parallel
// columns: bit i of pv / mv says whether D[i + 1][j] - D[i][j] is +1 / -1, and score follows
// D[m][j] along the last row; each column takes a few word operations instead of a band of
// cells. Once the rest of b cannot bring the score back within `limit`, returns limit + 1.
// Bits above m - 1 hold values that never reach the lower ones (carries and shifts move up).
std::int64_t levenshtein_bits(const std::uint64_t *masks, int m, ByteText b, int len_b,
                              std::int64_t limit) {
  std::uint64_t pv = ~std::uint64_t(0), mv = 0;
  const std::uint64_t last = std::uint64_t(1) << (m - 1);
  std::int64_t score = m;
  for (int j = 0; j < len_b; ++j) {
    const std::uint64_t eq = masks[b[j]];
    const std::uint64_t xv = eq | mv;
    const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    std::uint64_t ph = mv | ~(xh | pv);
    std::uint64_t mh = pv & xh;
    score +=
        static_cast<std::int64_t>((ph & last) != 0) - static_cast<std::int64_t>((mh & last) != 0);
    // Row 0 of the table rises by one per column.
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    if (score - (len_b - 1 - j) > limit)
      return limit + 1;
  }
  return score;
}

// Unrestricted Damerau-Levenshtein (Lowrance-Wagner) on a band of B = min(limit, longer + 1)
// cells either side of the diagonal. A cell further from the diagonal holds at least that
// distance, so more than B, and every value is capped at B + 1, which changes no value up to B
// (each cell is a minimum of predecessors plus non-negative costs). The band of every row is
// kept, since a transposition reads back to the last row holding a byte: (len_a + 1) x
// min(2B + 1, len_b + 1) cells of 32 bits, the same result as the whole table.
class DamerauBand {
public:
  DamerauBand(std::vector<std::int32_t> &cells, int len_a, int len_b, int limit)
      : band_(std::min<std::int64_t>(limit, static_cast<std::int64_t>(std::max(len_a, len_b)) + 1)),
        cap_(band_ + 1), width_(std::min<std::int64_t>(2 * band_ + 1, len_b + 1)), len_b_(len_b) {
    const std::size_t size = (static_cast<std::size_t>(len_a) + 1) * width_;
    if (cells.size() < size)
      cells.resize(size);
    cells_ = cells.data();
  }

  std::int64_t band() const { return band_; }
  std::int64_t cap() const { return cap_; }

  // Row i stores the columns base(i) to base(i) + width - 1, which hold its band.
  std::int64_t base(std::int64_t i) const {
    return std::max<std::int64_t>(0, std::min(i - band_, len_b_ + 1 - width_));
  }
  std::int32_t *row(std::int64_t i) const { return cells_ + i * width_ - base(i); }
  std::int64_t at(std::int64_t i, std::int64_t j) const {
    return std::abs(j - i) > band_ ? cap_ : row(i)[j];
  }

private:
  std::int64_t band_, cap_, width_, len_b_;
  std::int32_t *cells_ = nullptr;
};

bool damerau_within(ByteText a, int len_a, ByteText b, int len_b, int limit, DpWorkspace &ws,
                    std::int64_t &d) {
  const DamerauBand table(ws.band, len_a, len_b, limit);
  const std::int64_t band = table.band(), cap = table.cap();
  {
    std::int32_t *first = table.row(0);
    for (std::int64_t j = 0; j <= std::min<std::int64_t>(len_b, band); ++j)
      first[j] = static_cast<std::int32_t>(j);
  }
  ws.last_row.fill(0);
  TableStop stop(ws, len_a, std::min<std::int64_t>(len_b, 2 * band + 1));
  for (std::int64_t i = 1; i <= len_a; ++i) {
    std::int32_t *cur = table.row(i);
    const std::int32_t *prev = table.row(i - 1);
    const std::int64_t lo = std::max<std::int64_t>(1, i - band);
    const std::int64_t hi = std::min<std::int64_t>(len_b, i + band);
    if (i <= band)
      cur[0] = static_cast<std::int32_t>(i);
    const unsigned char ca = a[i - 1];
    std::int64_t db = 0;
    std::int64_t left = lo == 1 && i <= band ? i : cap;
    std::int64_t rowmin = left;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const unsigned char cb = b[j - 1];
      const std::int64_t i1 = ws.last_row[cb];
      const std::int64_t j1 = db;
      const std::int64_t cost = ca == cb ? 0 : 1;
      const std::int64_t up = j - (i - 1) > band ? cap : prev[j];
      std::int64_t v = std::min(prev[j - 1] + cost, left + 1);
      v = std::min(v, up + 1);
      if (i1 > 0 && j1 > 0)
        v = std::min(v, table.at(i1 - 1, j1 - 1) + (i - i1) + (j - j1) - 1);
      v = std::min(v, cap);
      cur[j] = static_cast<std::int32_t>(v);
      left = v;
      if (cost == 0)
        db = j;
      rowmin = std::min(rowmin, v);
    }
    ws.last_row[ca] = static_cast<int>(i);
    if (rowmin > limit || stop.after_row(hi - lo + 1))
      return false;
  }
  d = table.at(len_a, len_b);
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
  TableStop stop(ws, len_a, len_b);
  for (std::int64_t i = 1; i <= len_a; ++i) {
    if (stop.after_row(len_b))
      return std::numeric_limits<std::int64_t>::max();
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

PairScorer::PairScorer(double threshold_, Normalization normalization_, MetricKind metric_,
                       const ScoreTable *scores_)
    : threshold(threshold_), normalization(normalization_), metric(metric_), scores(scores_),
      relative(!(threshold_ >= 1.0)), absolute_limit(clamp_limit(threshold_)),
      length_test(describe(metric_).length_test) {}

int PairScorer::limit(int len_a, int len_b) const {
  if (!relative)
    return absolute_limit;
  const double base = normalization == Normalization::length
                          ? (static_cast<double>(len_a) + static_cast<double>(len_b)) * 0.5
                          : static_cast<double>(std::max(len_a, len_b));
  return clamp_limit(base * threshold + 1e-9);
}

bool PairScorer::evaluate(const char *a_chars, int len_a, const char *b_chars, int len_b,
                          DpWorkspace &ws, double &distance) const {
  const int m = std::max(len_a, len_b);
  if (m == 0)
    return false;
  if (field != nullptr)
    return field->within(a_chars, len_a, b_chars, len_b, ws, distance);
  const int L = limit(len_a, len_b);
  ByteText a = reinterpret_cast<ByteText>(a_chars);
  ByteText b = reinterpret_cast<ByteText>(b_chars);
  std::int64_t d = 0;
  if (length_test &&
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
  return report(d, L, len_a, len_b, distance);
}

bool PairScorer::evaluate(const LevenshteinPattern &pattern, const char *b_chars, int len_b,
                          double &distance) const {
  const int len_a = pattern.length();
  const int L = limit(len_a, len_b);
  if (L < 0 || (length_test &&
                std::abs(static_cast<std::int64_t>(len_a) - len_b) > static_cast<std::int64_t>(L)))
    return false;
  const std::int64_t d =
      levenshtein_bits(pattern.masks(), len_a, reinterpret_cast<ByteText>(b_chars), len_b, L);
  return report(d, L, len_a, len_b, distance);
}

bool PairScorer::report(std::int64_t d, int L, int len_a, int len_b, double &distance) const {
  const int m = std::max(len_a, len_b);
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

void LevenshteinPattern::set(const char *text, int n) {
  for (int i = 0; i < length_; ++i)
    masks_[bytes_[i]] = 0;
  length_ = n;
  for (int i = 0; i < n; ++i) {
    bytes_[i] = static_cast<unsigned char>(text[i]);
    masks_[bytes_[i]] |= std::uint64_t(1) << i;
  }
}

ScoreTable make_score_table(std::vector<std::int32_t> scores, const std::vector<int> &residue_bytes,
                            int gap_open, int gap_extend) {
  const int n = static_cast<int>(residue_bytes.size());
  ScoreTable t;
  t.gap_open = gap_open;
  t.gap_extend = gap_extend;
  t.scores = std::move(scores);
  for (int i = 0; i < n; ++i)
    if (residue_bytes[i] >= 0)
      t.residue_index[residue_bytes[i]] = i;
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

ScoreTable default_score_table(int gap_open, int gap_extend) {
  static const char residues[] = "ACDEFGHIKLMNPQRSTVWY";
  constexpr int size = 20;
  std::vector<std::int32_t> scores(static_cast<std::size_t>(size) * size);
  std::vector<int> residue_bytes(size);
  for (int i = 0; i < size; ++i) {
    residue_bytes[i] = static_cast<unsigned char>(residues[i]);
    for (int j = 0; j < size; ++j)
      scores[static_cast<std::size_t>(i) * size + j] = i == j ? 1 : -1;
  }
  return make_score_table(std::move(scores), residue_bytes, gap_open, gap_extend);
}
