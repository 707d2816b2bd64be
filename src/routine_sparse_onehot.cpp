// sparse_onehot, the R routine behind encode_onehot(output = "sparse"): a dgCMatrix with one row
// per sequence and one column per (position, feature), every row holding exactly one 1 per
// position, written in compressed-column form without ever holding the dense matrix. R's thread
// checks the alphabet, copies the texts and allocates the whole matrix; the fill
// (sequence_encoding.h) then writes its slots in one OpenMP region, row indices ascending within
// a column whatever the number of threads.

#include "r_boundary.h"
#include "sequence_encoding.h"

#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The matrix, made before the region through R's API alone, with slots the fill writes whole.
SEXP sparse_matrix(int n, int columns, std::int64_t nonzeros) {
  auto build = [&]() -> SEXP {
    SEXP matrix = PROTECT(R_do_new_object(R_do_MAKE_CLASS("dgCMatrix")));
    SEXP rows = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nonzeros)));
    SEXP starts = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(columns) + 1));
    SEXP values = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nonzeros)));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = n;
    INTEGER(dim)[1] = columns;
    R_do_slot_assign(matrix, Rf_install("i"), rows);
    R_do_slot_assign(matrix, Rf_install("p"), starts);
    R_do_slot_assign(matrix, Rf_install("x"), values);
    R_do_slot_assign(matrix, Rf_install("Dim"), dim);
    UNPROTECT(5);
    return matrix;
  };
  char what[160];
  std::snprintf(what, sizeof what,
                "sparse_onehot could not allocate its result (%lld non-zeros in %d columns)",
                static_cast<long long>(nonzeros), columns);
  return build_r_object(what, build);
}

} // namespace

// `side` 1 places the sequences at the start of the window, 2 at the centre, anything else at the
// end; `padding` gives its first byte.
// [[Rcpp::export]]
SEXP sparse_onehot(Rcpp::CharacterVector sequences, Rcpp::CharacterVector alphabet,
                   std::string padding, int length, int side, int nthreads) {
  const TextBuffer residues = copy_texts(alphabet);
  const std::string problem = alphabet_problem(residues);
  if (!problem.empty())
    Rcpp::stop(problem);
  const unsigned char pad = padding.empty() ? 0 : static_cast<unsigned char>(padding[0]);
  const AlphabetCodes codes = alphabet_codes(residues, pad);
  if (codes.features == alphabet.size())
    Rcpp::stop("`padding` \"%s\" is a residue of `alphabet`.", padding);
  const int n = sequences.size();
  const std::int64_t columns = static_cast<std::int64_t>(length) * codes.features;
  const std::int64_t nonzeros = static_cast<std::int64_t>(n) * length;
  if (length < 0 || columns > INT_MAX || nonzeros > INT_MAX)
    Rcpp::stop("`length` %d with %d features per position and %d sequences needs more columns "
               "or non-zeros than a sparse matrix can hold.",
               length, codes.features, n);

  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    const TextBuffer texts = memory_context(
        [&] {
          return "sparse_onehot ran out of memory while copying " + std::to_string(n) +
                 " sequences.";
        },
        [&] { return copy_texts(sequences); });
    const WindowSide window = window_side(side);
    const SparsePlan plan{&texts, codes, pad, length, window};
    Rcpp::Shield<SEXP> matrix(sparse_matrix(n, static_cast<int>(columns), nonzeros));
    const SparseOutput out{INTEGER(R_do_slot(matrix, Rf_install("i"))),
                           REAL(R_do_slot(matrix, Rf_install("x"))),
                           INTEGER(R_do_slot(matrix, Rf_install("p")))};
    RegionGuard guard;
    fill_sparse_onehot(plan, out, guard, nthreads);
    result = matrix;
  }
  return result;
}
