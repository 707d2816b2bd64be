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
