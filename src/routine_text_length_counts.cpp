// The counts of the byte lengths of a character vector for the shard planner: how many texts
// have each length 0, 1, ..., up to the longest, tallied on the team the policy gives
// `nthreads` (text_parts.h). A text column of the reader is read in its store, so a file's
// column is planned from without a vector of its lengths; the result is built on R's thread
// after the region.
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP text_length_counts_cpp(SEXP x, int nthreads) {
  TextBuffer copy;
  const TextsView texts = read_texts(x, copy);
  const std::vector<std::int64_t> counts = length_counts(texts, nthreads);
  auto build = [&]() -> SEXP {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(counts.size()));
    // No count exceeds the texts of one vector, which R numbers with ints.
    for (std::size_t k = 0; k < counts.size(); ++k)
      INTEGER(out)[k] = static_cast<int>(counts[k]);
    return out;
  };
  return build_r_object("The counts of the lengths of " + std::to_string(texts.count) + " texts",
                        build);
}
