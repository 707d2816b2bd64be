// The rows of a sharded search from its shards' runs of pairs (pair_runs.h): three lists of
// integer columns, one element per shard, joined into one data frame sorted by from and to,
// with no R vector made but its three columns, merged on a team (pair_runs.h); the R caller has
// checked that the rows fit a data frame and that each shard's three columns are integers of one
// length.
#include "pair_runs.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP join_pair_runs_cpp(Rcpp::List from, Rcpp::List to, Rcpp::List distance, int nthreads) {
  std::vector<PairRun> runs(static_cast<std::size_t>(from.size()));
  std::size_t rows = 0;
  for (R_xlen_t r = 0; r < from.size(); ++r) {
    SEXP f = from[r], t = to[r], d = distance[r];
    const R_xlen_t n = Rf_xlength(f);
    if (TYPEOF(f) != INTSXP || TYPEOF(t) != INTSXP || TYPEOF(d) != INTSXP || Rf_xlength(t) != n ||
        Rf_xlength(d) != n)
      Rcpp::stop("Each run of pairs must be three integer vectors of one length.");
    runs[static_cast<std::size_t>(r)] = {INTEGER(f), INTEGER(t), INTEGER(d),
                                         static_cast<std::size_t>(n)};
    rows += static_cast<std::size_t>(n);
  }
  const R_xlen_t nrow = static_cast<R_xlen_t>(rows);
  SEXP columns[3];
  auto build = [&]() -> SEXP {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    for (int c = 0; c < 3; ++c) {
      columns[c] = Rf_allocVector(INTSXP, nrow);
      SET_VECTOR_ELT(out, c, columns[c]);
    }
    const char *const labels[3] = {"from", "to", "distance"};
    name_edge_columns(out, labels, nrow, true);
    UNPROTECT(1);
    return out;
  };
  SEXP out =
      PROTECT(build_r_object("The joined rows of " + std::to_string(rows) + " pairs", build));
  join_pair_runs(runs, INTEGER(columns[0]), INTEGER(columns[1]), INTEGER(columns[2]), nthreads);
  UNPROTECT(1);
  return out;
}
