// The two distances of receptor repertoires that read a substitution table as real numbers of
// the field: TCRdist (per aligned position min(4, 4 - score) for two different residues, one
// block of gap positions in the shorter sequence, trimmed ends) and an affine-gap global
// alignment distance, min(S(a, a), S(b, b)) - S(a, b). FieldDistance is built on R's thread and
// then only read by every worker; each check stops as soon as the pair is known to lie beyond
// the threshold. The bounds it gives (how far two lengths may differ) let the search skip the
// length buckets that can hold no pair. Plain C++.
#pragma once

#include "edge_metrics.h"
#include "text_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

  // TCRdist's pieces, for scans of many texts of one length: the 256 x 256 terms, the compared
  // positions [first, end) of a pair of equal lengths n, and whether a term sum of a pair of
  // equal lengths lies within the threshold, with its distance.
  const std::int32_t *terms() const { return terms_.data(); }
  int first_compared(int n) const { return std::min(tcr_.ntrim, n); }
  int end_compared(int n) const { return std::max(first_compared(n), n - tcr_.ctrim); }
  std::int64_t equal_length_cap() const { return caps_.empty() ? cap_for(0) : caps_[0]; }
  bool equal_length_within(std::int64_t sum, double &distance) const {
    const double d = tcr_.dist_weight * static_cast<double>(sum) + tcr_.gap_penalty * 0.0;
    if (!(d <= threshold_))
      return false;
    distance = d;
    return true;
  }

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
    const double d = tcr_.dist_weight * static_cast<double>(best) + layout.gap_cost;
    if (!(d <= threshold_))
      return false;
    distance = d;
    return true;
  }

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

private:
  bool tcrdist_within(const unsigned char *a, int len_a, const unsigned char *b, int len_b,
                      DpWorkspace &ws, double &distance) const;
  bool alignment_within(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
                        double &distance) const;
  // Self score and score ceiling (the sum of each residue's best score) of a checked text.
  struct SelfFacts {
    std::int64_t self = 0;
    std::int64_t ceiling = 0;
  };
  SelfFacts facts_of(const char *text, int length) const;

  MetricKind metric_;
  double threshold_;
  const ScoreTable *scores_;
  std::int64_t max_length_gap_ = 0;
  // TCRdist
  TcrdistSettings tcr_;
  std::vector<std::int32_t> terms_; // 256 x 256 per-position terms
  std::vector<std::int64_t> caps_;  // the largest term sum within the threshold, per gap count
  std::int64_t cap_for(int gaps) const;
  // Alignment
  std::array<std::int64_t, 256> best_score_{}; // max(0, best score of the byte either way)
  struct SetFacts {
    const TextBuffer *texts;
    std::vector<SelfFacts> facts;
  };
  std::vector<SetFacts> sets_;
};

// Whether `kind` is one of the two distances above.
inline bool is_field_metric(MetricKind kind) {
  return kind == MetricKind::tcrdist || kind == MetricKind::alignment;
}
