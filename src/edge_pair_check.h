// The pair check of the similarity edge list: whether two byte strings lie within the threshold,
// and their reported distance. ScoreTable and PairScorer are built on R's thread and then only
// read, by every worker at once; each worker brings its own DpWorkspace, which may carry the
// worker's stop request into long tables. Plain C++.
#pragma once

#include "edge_metrics.h"
#include "stop_check.h"

#include <array>
#include <cstdint>
#include <vector>

// Residue scores of the alignment metrics. `scores` is row-major (first sequence's residue
// picks the row). `byte_scores` spells the same lookup out for every pair of bytes, with -4
// where a byte names no residue, so the alignment loops read one table and never branch.
struct ScoreTable {
  std::vector<std::int32_t> scores;
  std::array<std::int32_t, 256> residue_index;
  std::int32_t gap_open = 0;
  std::int32_t gap_extend = 0;
  std::vector<std::int32_t> byte_scores; // 256 x 256, empty for the edit metrics

  ScoreTable() { residue_index.fill(-1); }
};

// The table of n residues: `scores` row-major n x n, residue_bytes[i] the byte that names row i
// or -1 for none (a later row named by the same byte wins).
ScoreTable make_score_table(std::vector<std::int32_t> scores, const std::vector<int> &residue_bytes,
                            int gap_open, int gap_extend);

// The 20 amino acids, 1 for a match and -1 for a mismatch.
ScoreTable default_score_table(int gap_open, int gap_extend);

// Per-thread scratch of the pair check; grown on demand, never shrunk during a search. Cells
// are 64-bit so that gap values near the 32-bit limits and long sequences cannot overflow; the
// Damerau band holds values capped near the limit, so 32 bits suffice there. `stop`, when set,
// is asked between rows of a long table, and a pair whose check it stops counts as no pair.
struct DpWorkspace {
  std::vector<std::int64_t> row;
  std::vector<std::int64_t> matrix;
  std::vector<std::int32_t> band;
  std::array<int, 256> last_row;
  StopCheck *stop = nullptr;
};

// Truncates toward zero into the 32-bit range. A value at or beyond 2^31 means no limit at all;
// NaN (only 0 x -Inf gets here) and anything below the range are "no pair", INT_MIN.
int clamp_limit(double x);

// The edit budget of a group whose longest sequence has `length` bytes.
int budget_for_length(double threshold, int length);

// The pair check shared by all threads. `absolute_limit` holds L for thresholds of at least
// 1.0, where L does not depend on the lengths. Under TCRdist and the alignment distance the
// threshold is a plain number and `field` checks the pair (receptor_distances.h).
class FieldDistance;
class LevenshteinPattern;

struct PairScorer {
  double threshold = 0.0;
  Normalization normalization = Normalization::none;
  MetricKind metric = MetricKind::levenshtein;
  const ScoreTable *scores = nullptr;
  bool relative = false;
  int absolute_limit = 0;
  bool length_test = true;
  const FieldDistance *field = nullptr;

  PairScorer(double threshold, Normalization normalization, MetricKind metric,
             const ScoreTable *scores);
  int limit(int len_a, int len_b) const;
  bool evaluate(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
                double &distance) const;
  // The same check as evaluate(pattern's text, b), for a pattern this scorer accepts.
  bool evaluate(const LevenshteinPattern &pattern, const char *b, int len_b,
                double &distance) const;

private:
  // The reported distance of a pair at edit distance d within limit L, or false when the
  // normalized distance passes the threshold.
  bool report(std::int64_t d, int L, int len_a, int len_b, double &distance) const;
};

// One text of 1 to 64 bytes prepared for the bit-parallel Levenshtein check against many
// others: for each byte, the bit set of the text's positions that hold it. Reused from text to
// text; set() clears only the bytes of the previous text.
class LevenshteinPattern {
public:
  static constexpr int longest = 64;
  LevenshteinPattern() { masks_.fill(0); }
  // Whether the scorer's pairs of a text of n bytes can be checked through a pattern.
  static bool serves(const PairScorer &scorer, int n) {
    return scorer.metric == MetricKind::levenshtein && scorer.field == nullptr && n >= 1 &&
           n <= longest;
  }
  void set(const char *text, int n);
  const std::uint64_t *masks() const { return masks_.data(); }
  int length() const { return length_; }

private:
  std::array<std::uint64_t, 256> masks_;
  std::array<unsigned char, longest> bytes_{};
  int length_ = 0;
};
