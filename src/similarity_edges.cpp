// fast_edge_list, the R routine of the similarity edge list: every pair of input positions whose
// sequences lie within a threshold under an edit distance or an alignment-derived distance,
// optionally only within label groups. On R's thread it decodes the arguments, merges identical
// inputs into unique entries and their groups, and builds the candidate indexes; the search
// (edge_search.cpp) then runs in OpenMP regions, one per length band under the deletion rule;
// back on R's thread the per-chunk rows are joined in chunk order into the data frame: rows by
// the earlier entry, then by the partner.

#include "edge_entries.h"
#include "edge_index.h"
#include "edge_metrics.h"
#include "edge_pair_check.h"
#include "edge_search.h"
#include "routine_support.h"
#include "score_matrix.h"

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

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

Normalization decode_normalization(const std::string &normalize) {
  if (normalize == "maxlen")
    return Normalization::maxlen;
  if (normalize == "length")
    return Normalization::length;
  return Normalization::none;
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
                                             const SequenceTexts *labels2, int n, double threshold,
                                             MetricKind metric, Normalization normalization,
                                             const ScoreTable &scores, bool star) {
  const TextsView texts = TextsView::of(sequences);
  std::optional<TextsView> view1, view2;
  if (labels1 != nullptr)
    view1 = TextsView::of(*labels1);
  if (labels2 != nullptr)
    view2 = TextsView::of(*labels2);
  LabelGroups labels;
  const std::vector<int> group_of_position =
      labels.assign(view1 ? &*view1 : nullptr, view2 ? &*view2 : nullptr, n);
  UniqueEntries entries =
      merge_entries(texts, group_of_position, labels.ranks(labels.count()), labels.count(), n);
  RegionGuard guard;
  const CandidateIndexes ix =
      build_indexes(entries.group_uids, entries.seqs, entries.lengths, threshold, metric,
                    [&guard](int thread) { return guard.stop_requested(thread); });
  guard.rethrow();
  const PairScorer scorer(threshold, normalization, metric, &scores);
  const SearchTarget target{&entries.seqs, &entries.lengths, &ix, &scorer};
  return search_edges(target, entries.members, star, guard);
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
  const MetricDescription &kind = metric_named(metric);
  const ScoreTable scores =
      kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend) : ScoreTable();

  const SequenceTexts texts(sequences);
  std::optional<SequenceTexts> label_texts1, label_texts2;
  if (labels1 != R_NilValue)
    label_texts1.emplace(labels1);
  if (labels2 != R_NilValue)
    label_texts2.emplace(labels2);
  std::vector<std::vector<EdgeRow>> chunk_rows = find_edges(
      texts, label_texts1 ? &*label_texts1 : nullptr, label_texts2 ? &*label_texts2 : nullptr,
      static_cast<int>(n), threshold, kind.kind, decode_normalization(normalize), scores, star);
  return rows_to_frame(chunk_rows);
}
