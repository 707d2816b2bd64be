// The two distances of receptor repertoires that read a substitution table as real numbers of
// the field: TCRdist (per aligned position min(4, 4 - score) for two different residues, one
// block of gap positions in the shorter sequence, trimmed ends) and an affine-gap global
// alignment distance, min(S(a, a), S(b, b)) - S(a, b). FieldDistance is built on R's thread and
// then only read by every worker; each check stops as soon as the pair is known to lie beyond
// the threshold. The bounds it gives (how far two lengths may differ) let the search skip the
// length buckets that can hold no pair. A search scans one query against a whole length bucket
// 32 texts at a time (block_scan over a PackedBucket): TCRdist's term sums, and the alignment
// distance's band bound, which drops pairs before their table. Every lane the scan drops lies
// beyond the threshold; every lane it keeps gets the exact check (or, for TCRdist of equal
// lengths, its exact sum). Plain C++, with AVX2 shuffles where the CPU has them.
#pragma once

#include "edge_metrics.h"
#include "text_buffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ScoreTable;
struct DpWorkspace;

struct TcrdistSettings {
  double dist_weight = 3.0;
  double gap_penalty = 12.0;
  int ntrim = 3;
  int ctrim = 2;
  bool fixed_gappos = false;
};

class FieldDistance {
public:
  // TCRdist under `scores` (the residue scores; its gap values are not read).
  FieldDistance(const ScoreTable &scores, const TcrdistSettings &settings, double threshold);
  // The alignment distance under `scores` and its gap values (both 0 or less). The self scores
  // of every text of `sets` are computed here: the texts checked later must be texts of these
  // buffers, which must outlive the checks.
  FieldDistance(const ScoreTable &scores, const std::vector<const TextBuffer *> &sets,
                double threshold);

  MetricKind metric() const { return metric_; }

  // Self score and score ceiling (the sum of each residue's best score, and at least 0) of a
  // text under the alignment distance: the text's own, found in the buffers the distance was
  // built with, or computed on the spot; facts_in gives those of every text of one of the
  // buffers, by index (null for any other buffer).
  struct SelfFacts {
    std::int64_t self = 0;
    std::int64_t ceiling = 0;
  };
  SelfFacts facts_of(const char *text, int length) const;
  const SelfFacts *facts_in(const TextBuffer *set) const;

  // The layout of every TCRdist pair of a text of length `n` with texts of length `m`: which
  // one is the shorter (of s positions, g fewer than the other), the compared positions
  // [lo, hi) of the shorter, those [mid_lo, mid_hi) whose partner depends on the gap position,
  // and the largest term sum within the threshold; `possible` is false when the gap cost alone
  // passes the threshold. A scan of many texts of one length reads it once.
  struct TcrdistLayout {
    bool possible = false;
    bool first_shorter = false;
    int s = 0, g = 0, lo = 0, hi = 0, mid_lo = 0, mid_hi = 0;
    std::int64_t cap = 0;
    double gap_cost = 0.0;
  };
  TcrdistLayout tcrdist_layout(int n, int m) const;

  // TCRdist of a (the shorter) and b under `layout`, with `delta` room for layout.s numbers:
  // whether it lies within the threshold, and then the distance. Inline, for the scans.
  //
  // Position i of a meets position i of b when i < p and position i + g after the gap block.
  // For p in the range allowed, the sum is fixed + back + sum over varying i < p of
  // (front_i - back_i), where front_i and back_i are the terms of i against b before and after
  // the gap and back their total over the varying i. Every term is 0 or more (the scores of two
  // different residues are at most 4, which the R side checks), so any partial sum of the
  // fixed terms and of min(front_i, back_i) over the varying ones bounds every gap position's
  // sum from below: once it passes the cap, the pair is out of reach. The fixed positions come
  // first, so that most pairs stop early.
  bool tcrdist_pair(const TcrdistLayout &layout, const unsigned char *a, const unsigned char *b,
                    std::int64_t *delta, double &distance) const {
    const std::int32_t *terms = terms_.data();
    const int g = layout.g, lo = layout.lo, hi = layout.hi;
    const int mid_lo = layout.mid_lo, mid_hi = layout.mid_hi;
    const std::int64_t cap = layout.cap;
    std::int64_t best = 0;
    if (g == 0) {
      for (int i = lo; i < hi; ++i) {
        best += terms[a[i] * 256 + b[i]];
        if (best > cap)
          return false;
      }
    } else {
      std::int64_t fixed = 0;
      for (int i = lo; i < mid_lo; ++i) {
        fixed += terms[a[i] * 256 + b[i]];
        if (fixed > cap)
          return false;
      }
      for (int i = mid_hi; i < hi; ++i) {
        fixed += terms[a[i] * 256 + b[i + g]];
        if (fixed > cap)
          return false;
      }
      std::int64_t floor_sum = fixed, back = 0;
      for (int i = mid_lo; i < mid_hi; ++i) {
        const std::int64_t front_i = terms[a[i] * 256 + b[i]];
        const std::int64_t back_i = terms[a[i] * 256 + b[i + g]];
        floor_sum += std::min(front_i, back_i);
        if (floor_sum > cap)
          return false;
        back += back_i;
        delta[i] = front_i - back_i;
      }
      // At p, the varying positions i < p meet b before the gap: the sum is
      // fixed + back + delta[mid_lo] + ... + delta[p - 1], for p from mid_lo to mid_hi.
      std::int64_t running = fixed + back;
      best = running;
      for (int i = mid_lo; i < mid_hi; ++i) {
        running += delta[i];
        best = std::min(best, running);
      }
      if (best > cap)
        return false;
    }
    return tcrdist_accept(layout, best, distance);
  }

  // Whether the final term sum `best` of a pair under `layout` lies within the threshold, and
  // then the distance.
  bool tcrdist_accept(const TcrdistLayout &layout, std::int64_t best, double &distance) const {
    const double d = tcr_.dist_weight * static_cast<double>(best) + layout.gap_cost;
    if (!(d <= threshold_))
      return false;
    distance = d;
    return true;
  }

  // The block scan of one query against a packed bucket (PackedBucket below). A step reads the
  // residues of the bucket's texts at `pos` and looks each up in `table` (256 terms, indexed by
  // the text's byte); a varying step takes the smaller of that and the lookup of `pos2` in
  // `table2`. Under `layout`, the fixed steps are the compared positions whose partner does not
  // depend on the gap position and the varying steps those that do, so every lane's sum over
  // the fixed terms and the smaller of each varying pair is the floor of tcrdist_pair, a lower
  // bound of the term sum at every gap position, and for equal lengths (no varying step) the
  // term sum itself. Both lists run from the middle of the compared region outward, where CDR3s
  // differ most, since any order gives the same sum.
  struct TcrdistStep {
    int pos = 0, pos2 = 0;
    const std::uint8_t *table = nullptr, *table2 = nullptr;
  };
  // Whether the block scan serves TCRdist pairs under `layout`: the terms fit the lanes (0 to
  // 255) and the sums saturate at cap + 1 <= 255.
  bool blocks_serve(const TcrdistLayout &layout) const {
    return small_terms_ && layout.cap >= 0 && layout.cap <= 254;
  }
  // The steps of query q (of n positions) against texts of length m, fixed ones first; returns
  // how many are fixed.
  int tcrdist_steps(const TcrdistLayout &layout, const unsigned char *q, int n, int m,
                    std::vector<TcrdistStep> &steps) const;
  // One block of 32 texts (the bucket's bytes from the block's start): lanes in `live` start at
  // 0, the others at their cap1[l] (cap + 1, at most 255). Each lane's sum grows by its term at
  // each step and saturates at cap1: min(min(x, c) + t, c) = min(x + t, c) for t >= 0 (the
  // byte addition saturates at 255 first, which changes nothing as c <= 255), so a lane holds
  // min(true sum, cap1) throughout, and a lane at cap1 is beyond its cap for good. The scan
  // ends as soon as every lane is there. Returns the live lanes whose sum stays within the cap
  // and writes all 32 sums to `sums`. `window`: every byte of the block lies in [64, 96), so
  // that the 32 entries of a table from 64 on hold every term it reads (two 16-entry shuffles
  // under AVX2, when the CPU has it; otherwise a plain loop over the lanes).
  std::uint32_t block_scan(const unsigned char *block, bool window, const TcrdistStep *steps,
                           int fixed, int total, const std::uint8_t *cap1, std::uint32_t live,
                           std::uint8_t *sums) const;

  // The alignment distance's band bound (band_reaches) as a block scan, for a query of n
  // positions against texts of m when the lengths differ by at most 1 and no pair's band
  // spares a gap position (every pair's alignments within the threshold hold at most |n - m|
  // + 1 gap positions): then the shorter text's residue i has partners i and i + |n - m| of the
  // longer one, and its term best(x) - max(score, 2 each) is a table lookup as under TCRdist
  // (alignment_terms_; 0 or more, clamped at 255, which only weakens the bound). Returns
  // false when the block scan does not serve these lengths; else fills the steps and `fixed`.
  bool alignment_steps(const unsigned char *q, int n, int m, std::vector<TcrdistStep> &steps,
                       int &fixed) const;
  // The lane caps of the alignment block scan: for query facts `query` and text facts `text`,
  // the largest term sum whose bound still reaches the score needed, ceiling of the shorter +
  // |n - m| each - need. Returns false when the lane needs no scan (no pair possible: cap < 0)
  // and sets `always` when the cap exceeds the lanes (the pair goes to the exact check).
  bool alignment_lane_cap(const SelfFacts &query, const SelfFacts &text, bool query_shorter, int g,
                          std::uint8_t &cap1, bool &always) const;

  // Pairs whose lengths differ by more than this can never lie within the threshold.
  std::int64_t max_length_gap() const { return max_length_gap_; }

  // Whether a and b lie within the threshold, and then their distance.
  bool within(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
              double &distance) const;

  // The alignment score of a against b: Gotoh's three states, a gap of k positions scoring
  // gap_open + (k - 1) * gap_extend; returns false as soon as no alignment can reach `need`.
  // Only cells that some alignment of at most `max_gaps` gap positions passes are computed.
  bool align(const unsigned char *a, int len_a, const unsigned char *b, int len_b,
             std::int64_t need, std::int64_t max_gaps, DpWorkspace &ws, std::int64_t &score) const;

  // The alignment distance of a and b, whose facts are given: whether it lies within the
  // threshold, and then the distance. Before the table, a bound (band_reaches) drops the pairs
  // whose best alignment in the band provably falls short of the score needed.
  bool alignment_pair(const char *a, int len_a, const SelfFacts &fa, const char *b, int len_b,
                      const SelfFacts &fb, DpWorkspace &ws, double &distance) const;

private:
  bool tcrdist_within(const unsigned char *a, int len_a, const unsigned char *b, int len_b,
                      DpWorkspace &ws, double &distance) const;
  bool alignment_within(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
                        double &distance) const;
  // Whether some alignment of a against b through the cells d_lo <= j - i <= d_hi can score
  // `need` or more; `ceiling` is the shorter text's (the first's when the lengths agree).
  //
  // Let the shorter text have G residues against gaps; the longer then has G + g, g the length
  // difference, and the alignment 2G + g gap positions, which cost at most `each` =
  // max(gap_open, gap_extend) <= 0 apiece (a block of k costs open + (k - 1) extend <= k each).
  // Every other residue x of the shorter text is paired with a residue of the longer one inside
  // the band, scoring at most m(x), the best score of x against the band's partners. So the
  // score is at most g each + the sum over the shorter's residues of max(m(x), 2 each). Each
  // residue's term is at most its best score (which is 0 or more), whose sum is `ceiling`, so
  // walking the residues and lowering ceiling + g each by best - max(m, 2 each) gives a bound
  // at every step, and the walk stops once it falls below `need`. Every alignment that reaches
  // need stays within the band align() computes (its gap positions are at most max_gaps), so a
  // pair dropped here is one the table would drop too.
  bool band_reaches(const unsigned char *a, int len_a, const unsigned char *b, int len_b,
                    std::int64_t d_lo, std::int64_t d_hi, std::int64_t need,
                    std::int64_t ceiling) const;

  MetricKind metric_;
  double threshold_;
  const ScoreTable *scores_;
  std::int64_t max_length_gap_ = 0;
  // TCRdist
  TcrdistSettings tcr_;
  std::vector<std::int32_t> terms_; // 256 x 256 per-position terms
  // The same terms as bytes, by the first residue's row and by the second residue's row (the
  // transposed table), and whether every term lies in [0, 4].
  std::vector<std::uint8_t> terms_by_first_, terms_by_second_;
  // Alignment: the band bound's terms best(x) - max(score, 2 each), x a residue of the shorter
  // text, by the first text's residue and by the second's (a row per residue of the query when
  // it is the first or the second text of the pair), and the most gap positions any pair's
  // alignment within the threshold holds.
  std::vector<std::uint8_t> alignment_by_first_, alignment_by_second_;
  std::int64_t alignment_max_gaps_ = 0;
  bool small_terms_ = false;
  bool avx2_ = false;
  std::vector<std::int64_t> caps_; // the largest term sum within the threshold, per gap count
  std::int64_t cap_for(int gaps) const;
  // The steps of tcrdist_steps and alignment_steps, from the tables whose rows are the query's
  // residues when it is the shorter text (by_first) or the longer one (by_second).
  int make_steps(const TcrdistLayout &layout, const unsigned char *q, int n, int m,
                 const std::uint8_t *by_first, const std::uint8_t *by_second,
                 std::vector<TcrdistStep> &steps) const;
  // Alignment
  std::array<std::int64_t, 256> best_score_{}; // max(0, best score of the byte either way)
  struct SetFacts {
    const TextBuffer *texts;
    std::vector<SelfFacts> facts;
  };
  std::vector<SetFacts> sets_;
};

// The texts of one length bucket laid out for the TCRdist block scan: blocks of 32 texts in the
// bucket's order, each block `length` rows of 32 bytes (row i holds byte i of each of its texts,
// the lanes past the bucket's end hold '@'); text k is lane k % 32 of block k / 32. `window`:
// every byte lies in [64, 96).
constexpr int tcrdist_lanes = 32;
struct PackedBucket {
  std::string bytes;
  bool window = false;
  const unsigned char *block(std::size_t b, int length) const {
    return reinterpret_cast<const unsigned char *>(bytes.data()) +
           b * static_cast<std::size_t>(length) * tcrdist_lanes;
  }
};
PackedBucket pack_tcrdist_bucket(const TextBuffer &seqs, const std::vector<int> &uids, int length);

// Whether `kind` is one of the two distances above.
inline bool is_field_metric(MetricKind kind) {
  return kind == MetricKind::tcrdist || kind == MetricKind::alignment;
}
