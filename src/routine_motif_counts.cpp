// motif_counts_cpp, the routine behind motif_counts() without `by`: the count of
// calculateMotif_cpp (motif_counting.h) with messages in the words of the R function, whose
// arguments are `k` and `masked`. R's thread copies the texts and builds the list.

#include "motif_counting.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <vector>

namespace {

const MotifCaller caller{"motif_counts()",
                         "count fewer or shorter `k`, fewer sequences at a time, or without "
                         "`masked`"};

} // namespace

// [[Rcpp::export]]
Rcpp::List motif_counts_cpp(const Rcpp::CharacterVector &sequences, const Rcpp::IntegerVector &k,
                            bool masked, char mask, int nthreads) {
  SEXP result;
  {
    const TextBuffer texts = memory_context([&] { return caller.copying_failed(sequences.size()); },
                                            [&] { return copy_texts(sequences); });
    const MotifRequest request{std::vector<int>(k.begin(), k.end()), masked,
                               static_cast<unsigned char>(mask)};
    RegionGuard guard;
    const MotifCounts counts = motif_counts(texts, request, caller, guard, nthreads);
    result = motif_frequency_list(counts, caller.name);
  }
  return Rcpp::List(result);
}
