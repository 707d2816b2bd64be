// The positions of a band of lengths of a character vector for the shard planner: the 1-based
// positions of the texts whose byte length is flagged in `wanted` (entry k for length k - 1), in
// increasing order, found on the team the policy gives `nthreads` (text_parts.h) from a text
// column's store, so that no vector of its lengths is made; they are written straight into the
// R vector made on R's thread between the counting and the writing.
#include "r_boundary.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// [[Rcpp::export]]
SEXP text_length_positions_cpp(SEXP x, Rcpp::LogicalVector wanted, int nthreads) {
  TextBuffer copy;
  const TextsView texts = read_texts(x, copy);
  return band_positions(wanted, [&](const std::vector<char> &flags, auto &room) {
    length_positions(texts, flags, nthreads, room);
  });
}
