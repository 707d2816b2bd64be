// The positions of a shard's part, read by a worker as a text column: each text as the whole
// number its digits write, parsed natively on the team the policy gives `nthreads`
// (text_parts.h), so no string of the column is made; the result is built on R's thread.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstring>
#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP text_integers_cpp(SEXP x, int nthreads) {
  if (TYPEOF(x) != STRSXP)
    Rcpp::stop("The positions must be a character vector.");
  TextBuffer copy;
  const std::vector<int> values = text_integers(read_texts(x, copy), nthreads);
  auto build = [&]() -> SEXP {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
    if (!values.empty())
      std::memcpy(INTEGER(out), values.data(), values.size() * sizeof(int));
    return out;
  };
  return build_r_object("The " + std::to_string(values.size()) + " positions", build);
}
