// metric_table_cpp: the engine's metric table and the constants the R functions size their
// calls by, so that R reads them here instead of keeping copies. Runs on R's thread only.

#include "edge_index.h"
#include "edge_metrics.h"
#include "r_boundary.h"

#include <Rcpp.h>

namespace {

// Returns string literals, so the caller frees nothing. A rule without its own case, all_pairs
// included, leaves the switch and is reported as "all_pairs", so a new CandidateRule needs a case
// here or R sees the wrong name.
const char *rule_name(CandidateRule rule) {
  switch (rule) {
  case CandidateRule::segments:
    return "segments";
  case CandidateRule::deletions:
    return "deletions";
  case CandidateRule::length_window:
    return "length_window";
  case CandidateRule::all_pairs:
    break;
  }
  return "all_pairs";
}

} // namespace

// [[Rcpp::export]]
Rcpp::List metric_table_cpp() {
  // The row count comes from the array's own size, so a row added to metric_table reaches R with
  // no change here.
  const int n = static_cast<int>(sizeof metric_table / sizeof metric_table[0]);
  Rcpp::CharacterVector name(n), candidates(n);
  Rcpp::LogicalVector reads_matrix(n), length_test(n), profile_screen(n), copies_at_zero(n);
  // Row m fills element m of each vector, which keeps the columns aligned.
  for (int m = 0; m < n; ++m) {
    const MetricDescription &row = metric_table[m];
    name[m] = row.name;
    candidates[m] = rule_name(row.candidates);
    reads_matrix[m] = row.reads_matrix;
    length_test[m] = row.length_test;
    profile_screen[m] = row.profile_screen;
    copies_at_zero[m] = row.copies_at_zero;
  }
  // stringsAsFactors = false keeps name and candidates as character columns rather than factors.
  Rcpp::DataFrame metrics = Rcpp::DataFrame::create(
      Rcpp::Named("name") = name, Rcpp::Named("reads_matrix") = reads_matrix,
      Rcpp::Named("candidates") = candidates, Rcpp::Named("length_test") = length_test,
      Rcpp::Named("profile_screen") = profile_screen,
      Rcpp::Named("copies_at_zero") = copies_at_zero, Rcpp::Named("stringsAsFactors") = false);
  // The cast makes edge_row_bytes arrive as an R integer.
  return Rcpp::List::create(Rcpp::Named("metrics") = metrics,
                            Rcpp::Named("edge_row_bytes") = static_cast<int>(edge_row_bytes),
                            Rcpp::Named("max_indexed_budget") = max_indexed_budget);
}
