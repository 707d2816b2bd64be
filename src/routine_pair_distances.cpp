// pair_distances_cpp: the distances of given pairs of sequences under one metric, as the pair
// search would find them, NA for a pair beyond the threshold. The several-chain searches call it
// on the chains they did not search. On R's thread: the copies of the texts and the scoring;
// then one region over the pairs (pair_distances.h), which writes the distances straight into
// the R vector, allocated before any native structure, so that R's error on a failed
// allocation skips no destructor.

#include "edge_metrics.h"
#include "pair_distances.h"
#include "r_boundary.h"
#include "receptor_distances.h"
#include "team_policy.h"

#include <Rcpp.h>

#include <optional>
#include <vector>

// `from` and `to` are 1-based positions into `a` and into `b` (`a` itself when NULL).
// [[Rcpp::export]]
Rcpp::NumericVector pair_distances_cpp(Rcpp::CharacterVector a,
                                       Rcpp::Nullable<Rcpp::CharacterVector> b,
                                       Rcpp::IntegerVector from, Rcpp::IntegerVector to,
                                       double threshold, std::string metric,
                                       Rcpp::Nullable<Rcpp::NumericMatrix> subst_matrix,
                                       int gap_open, int gap_extend, int threads,
                                       Rcpp::Nullable<Rcpp::List> metric_options = R_NilValue) {
  if (from.size() != to.size())
    Rcpp::stop("`from` and `to` must have the same length.");
  const R_xlen_t count = from.size();
  const R_xlen_t size_a = a.size();
  const R_xlen_t size_b = b.isNull() ? size_a : Rcpp::CharacterVector(b.get()).size();
  for (R_xlen_t k = 0; k < count; ++k) {
    if (from[k] == NA_INTEGER || from[k] < 1 || from[k] > size_a || to[k] == NA_INTEGER ||
        to[k] < 1 || to[k] > size_b)
      Rcpp::stop("Pair " + std::to_string(k + 1) + " names a position outside its set.");
  }
  Rcpp::NumericVector out(count);
  const MetricDescription &kind = metric_named(metric);
  const ScoreTable scores =
      kind.reads_matrix ? read_scores(subst_matrix, gap_open, gap_extend) : ScoreTable();
  const TextBuffer texts_a = copy_texts(a);
  const TextBuffer texts_b = b.isNull() ? TextBuffer() : copy_texts(b.get());
  const TextBuffer &other = b.isNull() ? texts_a : texts_b;
  std::vector<int> first(static_cast<std::size_t>(count)), second(static_cast<std::size_t>(count));
  for (R_xlen_t k = 0; k < count; ++k) {
    first[static_cast<std::size_t>(k)] = from[k] - 1;
    second[static_cast<std::size_t>(k)] = to[k] - 1;
  }
  {
    std::optional<FieldDistance> field;
    if (kind.kind == MetricKind::tcrdist)
      field.emplace(scores, read_tcrdist(metric_options), threshold);
    else if (kind.kind == MetricKind::alignment)
      field.emplace(scores, std::vector<const TextBuffer *>{&texts_a, &other}, threshold);
    PairScorer scorer(threshold, Normalization::none, kind.kind, &scores);
    scorer.field = field ? &*field : nullptr;
    RegionGuard guard;
    const int team = team_for(threads, count, 4096);
    index_pair_distances(scorer, TextsView::of(texts_a), TextsView::of(other), first.data(),
                         second.data(), count, NA_REAL, REAL(out), team, guard);
    guard.rethrow();
  }
  return out;
}
