// calculateMotif_cpp, the R routine of the motif count over all sequences: every k-mer of each
// requested length in every sequence, optionally with its k masked variants, summed over all
// sequences. R's thread copies the texts; the count (motif_counting.h) runs in one OpenMP region;
// R's thread then builds the list of motifs and frequencies, sorted by the motif's bytes (a
// proper prefix first), whatever the thread count.
#include "motif_counting.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const MotifCaller caller{"calculateMotif_cpp",
                         "count fewer or shorter `motif_lengths`, fewer `sequences` at a time, "
                         "or without `masked_variants`"};

} // namespace

// [[Rcpp::export]]
Rcpp::List calculateMotif_cpp(const Rcpp::CharacterVector &sequences,
                              const Rcpp::IntegerVector &motif_lengths, bool masked_variants,
                              char mask_symbol, int nthreads) {
  // The arguments need no check beyond their conversion: copy them out of R. Every native
  // structure is gone before the result goes back to R.
  SEXP result;
  {
    const TextBuffer texts = memory_context([&] { return caller.copying_failed(sequences.size()); },
                                            [&] { return copy_texts(sequences); });
    const MotifRequest request{std::vector<int>(motif_lengths.begin(), motif_lengths.end()),
                               masked_variants, static_cast<unsigned char>(mask_symbol)};
    const int threads = set_default_threads(nthreads);
    RegionGuard guard;
    const MotifCounts counts = motif_counts(texts, request, caller, guard, threads);
    result = motif_frequency_list(counts, caller.name);
  }
  return Rcpp::List(result);
}

SEXP motif_frequency_list(const MotifCounts &counts, const std::string &name) {
  std::string motif;
  std::uint64_t count = 0;
  if (counts.first_above(2147483647ULL, motif, count))
    Rcpp::stop("Motif \"%s\" occurs %llu times, more than the 2147483647 an R integer can hold.",
               motif.c_str(), static_cast<unsigned long long>(count));
  const std::size_t d = counts.size();
  auto build = [&]() -> SEXP {
    SEXP motifs = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(d)));
    SEXP frequency = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(d)));
    int *freq = INTEGER(frequency);
    R_xlen_t e = 0;
    counts.for_each([&](const char *p, int length, std::uint64_t n) {
      const void *nul = std::memchr(p, '\0', static_cast<std::size_t>(length));
      if (nul != nullptr)
        length = static_cast<int>(static_cast<const char *>(nul) - p);
      SET_STRING_ELT(motifs, e, Rf_mkCharLen(p, length));
      freq[e++] = static_cast<int>(n);
    });
    const char *names[] = {"motif", "frequency", ""};
    SEXP out = Rf_mkNamed(VECSXP, names);
    SET_VECTOR_ELT(out, 0, motifs);
    SET_VECTOR_ELT(out, 1, frequency);
    UNPROTECT(2);
    return out;
  };
  return build_r_object(name + " could not build its result of " + std::to_string(d) + " motifs",
                        build);
}
