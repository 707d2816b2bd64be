// The positions of a band of lengths for the shard planner: the 1-based positions of the
// lengths flagged in `wanted` (entry k for length k - 1), in increasing order, found on the
// team the policy gives `nthreads` (text_parts.h) without an R vector of the size of the
// input beyond the result; the result is built on R's thread after the region.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstring>
#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP length_positions_cpp(Rcpp::IntegerVector lengths, Rcpp::LogicalVector wanted, int nthreads) {
  std::vector<char> flags(static_cast<std::size_t>(wanted.size()));
  for (R_xlen_t k = 0; k < wanted.size(); ++k)
    flags[static_cast<std::size_t>(k)] = wanted[k] == TRUE;
  const std::vector<int> at =
      length_positions(lengths.begin(), static_cast<std::size_t>(lengths.size()), flags, nthreads);
  auto build = [&]() -> SEXP {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(at.size()));
    if (!at.empty())
      std::memcpy(INTEGER(out), at.data(), at.size() * sizeof(int));
    return out;
  };
  return build_r_object("The positions of " + std::to_string(at.size()) + " sequences", build);
}
