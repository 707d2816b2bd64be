// The metrics of the similarity edge list, one row each: the routine decodes a name through this
// table, the pair check reads whether the length test applies, the index builder and the search
// read which candidate rule the metric uses. A new metric is one row here and one kernel in the
// pair check. Constant data, read by every thread.
#pragma once

#include <cstdint>
#include <string>

enum class MetricKind : std::int32_t {
  levenshtein = 0,
  hamming = 1,
  damerau = 2,
  nw = 3,
  sw = 4,
  tcrdist = 5,
  alignment = 6
};

enum class Normalization : std::int32_t { none = 0, maxlen = 1, length = 2 };

// How the candidates of an entry are found. `segments`: the segment index of its length bucket
// (pigeonhole over budget + 1 segments); `deletions`: the deletion index of its group, or its
// length buckets when the group is not indexed; `all_pairs`: every later entry of its group;
// `length_window`: the entries of its group whose lengths lie within the metric's bound on the
// length difference (receptor_distances.h).
enum class CandidateRule { segments, deletions, all_pairs, length_window };

struct MetricDescription {
  const char *name;
  MetricKind kind;
  bool reads_matrix; // scored through a substitution matrix and gap values
  CandidateRule candidates;
  bool length_test;    // pairs whose lengths differ by more than the limit are never scored
  bool profile_screen; // half the residue-profile distance bounds the distance from below
  bool copies_at_zero; // a nonempty sequence is at distance 0 from its copies
};

inline constexpr MetricDescription metric_table[] = {
    {"levenshtein", MetricKind::levenshtein, false, CandidateRule::deletions, true, true, true},
    {"hamming", MetricKind::hamming, false, CandidateRule::segments, true, false, true},
    {"damerau", MetricKind::damerau, false, CandidateRule::deletions, true, true, true},
    {"nw", MetricKind::nw, true, CandidateRule::all_pairs, false, false, false},
    {"sw", MetricKind::sw, true, CandidateRule::all_pairs, false, false, false},
    {"tcrdist", MetricKind::tcrdist, true, CandidateRule::length_window, false, false, true},
    {"alignment", MetricKind::alignment, true, CandidateRule::length_window, false, false, true},
};

// The row of `kind`.
inline const MetricDescription &describe(MetricKind kind) {
  for (const MetricDescription &row : metric_table)
    if (row.kind == kind)
      return row;
  return metric_table[0];
}

// The row named exactly `name`; any other name is the first row, levenshtein.
inline const MetricDescription &metric_named(const std::string &name) {
  for (const MetricDescription &row : metric_table)
    if (name == row.name)
      return row;
  return metric_table[0];
}
