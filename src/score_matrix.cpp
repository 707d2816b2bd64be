// The substitution matrix of the alignment metrics, read from R on R's thread into the
// ScoreTable that every searching thread then only reads.

#include "r_boundary.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

void stop_formatted(const char *fmt, long long a, long long b) {
  char msg[256];
  std::snprintf(msg, sizeof msg, fmt, a, b);
  Rcpp::stop(msg);
}

// The residues are named by the first byte of each row name; the scores are truncated toward
// zero and must fit 32 bits. Columns beyond the rows are never read.
ScoreTable parse_matrix(const Rcpp::NumericMatrix &matrix, const Rcpp::CharacterVector &alphabet,
                        int gap_open, int gap_extend) {
  const int n = matrix.nrow();
  const int cols = matrix.ncol();
  if (cols < n)
    stop_formatted("`subst_matrix` must have at least as many columns as rows (%lld < %lld).", cols,
                   n);
  if (alphabet.size() < n)
    stop_formatted("`subst_matrix` has %lld row names for %lld rows.", alphabet.size(), n);
  std::vector<std::int32_t> scores(static_cast<std::size_t>(n) * n, 0);
  std::vector<int> residue_bytes(n, -1);
  const double *values = matrix.begin();
  for (int i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(alphabet, i);
    if (LENGTH(name) > 0)
      residue_bytes[i] = static_cast<unsigned char>(R_CHAR(name)[0]);
    for (int j = 0; j < n; ++j) {
      const double v = values[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
      const double whole = std::trunc(v);
      if (!std::isfinite(v) || whole < -2147483648.0 || whole > 2147483647.0)
        stop_formatted("`subst_matrix` element [%lld, %lld] is not a finite 32-bit integer value.",
                       i + 1, j + 1);
      scores[static_cast<std::size_t>(i) * n + j] = static_cast<std::int32_t>(whole);
    }
  }
  return make_score_table(std::move(scores), residue_bytes, gap_open, gap_extend);
}

} // namespace

ScoreTable read_scores(const Rcpp::Nullable<Rcpp::NumericMatrix> &subst_matrix, int gap_open,
                       int gap_extend) {
  if (subst_matrix.isNull())
    return default_score_table(gap_open, gap_extend);
  Rcpp::NumericMatrix matrix(subst_matrix.get());
  SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
  SEXP row_names = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 0);
  if (Rf_isNull(row_names) && matrix.nrow() > 0)
    Rcpp::stop("`subst_matrix` must have row names naming its residues.");
  Rcpp::CharacterVector alphabet =
      Rf_isNull(row_names) ? Rcpp::CharacterVector(0) : Rcpp::CharacterVector(row_names);
  return parse_matrix(matrix, alphabet, gap_open, gap_extend);
}
