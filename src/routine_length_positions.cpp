// The positions of a band of lengths for the shard planner: the 1-based positions of the
// lengths flagged in `wanted` (entry k for length k - 1), in increasing order, found on the
// team the policy gives `nthreads` (text_parts.h) and written straight into the R vector made
// on R's thread between the counting and the writing, so no other vector of them exists.
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP length_positions_cpp(Rcpp::IntegerVector lengths, Rcpp::LogicalVector wanted, int nthreads) {
  return band_positions(wanted, [&](const std::vector<char> &flags, auto &room) {
    length_positions(lengths.begin(), static_cast<std::size_t>(lengths.size()), flags, nthreads,
                     room);
  });
}
