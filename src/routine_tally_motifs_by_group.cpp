// tally_motifs_by_group, the R routine behind motif_counts(by = ): for every group of sequences,
// every k-mer of each requested length (and, on request, its k masked variants) with its count
// within the group. R's thread checks the group numbers and copies the texts; the count
// (motif_counting.h) deals the groups out to one OpenMP region; R's thread then builds the
// columns group, motif and count. Rows come out by group, then by k, then in the motifs' byte
// order, whatever the number of threads.

#include "motif_counting.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const MotifCaller caller{"motif_counts(by = )",
                         "count fewer or shorter `k`, fewer sequences at a time, or without "
                         "`masked`"};

// The group of each sequence, 0-based, once every number is known to name a group.
std::vector<int> group_indexes(const Rcpp::IntegerVector &group, int n_groups, R_xlen_t n) {
  if (n_groups < 0)
    Rcpp::stop("`n_groups` is %d; it cannot be negative.", n_groups);
  if (group.size() != n)
    Rcpp::stop("`group` has %lld elements but `sequences` has %lld.",
               static_cast<long long>(group.size()), static_cast<long long>(n));
  std::vector<int> out(static_cast<std::size_t>(n));
  for (R_xlen_t s = 0; s < n; ++s) {
    const int g = group[s];
    if (g == NA_INTEGER)
      Rcpp::stop("`group` is NA at element %lld.", static_cast<long long>(s + 1));
    if (g < 1 || g > n_groups)
      Rcpp::stop("`group` holds %d at element %lld, outside 1 to `n_groups` = %d.", g,
                 static_cast<long long>(s + 1), n_groups);
    out[static_cast<std::size_t>(s)] = g - 1;
  }
  return out;
}

// The columns, built through R's API alone. A motif shared by many groups becomes one R string:
// the first row that holds it makes it, the later ones take it from `made`, whose unset elements
// are R's empty string (no motif is empty).
SEXP tally_result(const GroupedMotifCounts &counts) {
  const std::size_t total = counts.size();
  const bool as_integer = counts.largest() <= 2147483647ULL;
  auto build = [&]() -> SEXP {
    const R_xlen_t rows = static_cast<R_xlen_t>(total);
    SEXP group = PROTECT(Rf_allocVector(INTSXP, rows));
    SEXP motif = PROTECT(Rf_allocVector(STRSXP, rows));
    SEXP count = PROTECT(Rf_allocVector(as_integer ? INTSXP : REALSXP, rows));
    SEXP made = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(counts.distinct_packed())));
    int *groups = INTEGER(group);
    R_xlen_t at = 0;
    counts.for_each([&](int g, std::int64_t shared, const char *text, int length, std::uint64_t n) {
      SEXP name = shared >= 0 ? STRING_ELT(made, static_cast<R_xlen_t>(shared)) : R_BlankString;
      if (name == R_BlankString) {
        name = Rf_mkCharLen(text, length);
        if (shared >= 0)
          SET_STRING_ELT(made, static_cast<R_xlen_t>(shared), name);
      }
      groups[at] = g + 1;
      SET_STRING_ELT(motif, at, name);
      if (as_integer)
        INTEGER(count)[at] = static_cast<int>(n);
      else
        REAL(count)[at] = static_cast<double>(n);
      ++at;
    });
    const char *names[] = {"group", "motif", "count", ""};
    SEXP out = Rf_mkNamed(VECSXP, names);
    SET_VECTOR_ELT(out, 0, group);
    SET_VECTOR_ELT(out, 1, motif);
    SET_VECTOR_ELT(out, 2, count);
    UNPROTECT(4);
    return out;
  };
  return build_r_object("motif_counts(by = ) could not build its result of " +
                            std::to_string(total) + " rows",
                        build);
}

} // namespace

// `group` holds 1-based group numbers up to `n_groups`, one per sequence; `lengths` ascending and
// distinct gives the documented order (a length below 1 counts nothing). `mask` gives its first
// byte. Returns the columns group, motif, count (a double column when a count is beyond an R
// integer).
// [[Rcpp::export]]
Rcpp::List tally_motifs_by_group(Rcpp::CharacterVector sequences, Rcpp::IntegerVector group,
                                 int n_groups, Rcpp::IntegerVector lengths, bool masked,
                                 std::string mask, int nthreads) {
  const std::vector<int> groups = group_indexes(group, n_groups, sequences.size());
  if (mask.empty())
    Rcpp::stop("`mask` is empty; it must hold one byte.");
  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    const TextBuffer texts = memory_context([&] { return caller.copying_failed(sequences.size()); },
                                            [&] { return copy_texts(sequences); });
    const MotifRequest request{std::vector<int>(lengths.begin(), lengths.end()), masked,
                               static_cast<unsigned char>(mask[0])};
    RegionGuard guard;
    const GroupedMotifCounts counts =
        count_motifs_by_group(texts, groups, n_groups, request, caller, guard, nthreads);
    result = tally_result(counts);
  }
  return Rcpp::List(result);
}
