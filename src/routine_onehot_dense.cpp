// dense_onehot, the R routine behind encode_onehot(output = "matrix", "array" or "both"): the
// one-hot encoding as integer arrays, only those asked for, with the sequences placed in their
// window natively. R's thread checks the alphabet, copies the texts and allocates the arrays;
// the fill (sequence_encoding.h) then writes every cell in one OpenMP region. The double arrays
// of encodeSequences_cpp stay that routine's.

#include "r_boundary.h"
#include "sequence_encoding.h"

#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The list(matrix, array) of the result, made before the region through R's API alone; an
// element not asked for is NULL.
SEXP dense_arrays(int n, int length, int features, bool matrix, bool array) {
  const std::int64_t row_width = static_cast<std::int64_t>(length) * features;
  const R_xlen_t cells = static_cast<R_xlen_t>(row_width * n);
  auto build = [&]() -> SEXP {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("matrix"));
    SET_STRING_ELT(names, 1, Rf_mkChar("array"));
    if (matrix) {
      SEXP values = PROTECT(Rf_allocMatrix(INTSXP, n, static_cast<int>(row_width)));
      SET_VECTOR_ELT(out, 0, values);
      UNPROTECT(1);
    }
    if (array) {
      SEXP values = PROTECT(Rf_allocVector(INTSXP, cells));
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
      INTEGER(dim)[0] = features;
      INTEGER(dim)[1] = length;
      INTEGER(dim)[2] = n;
      Rf_setAttrib(values, R_DimSymbol, dim);
      SET_VECTOR_ELT(out, 1, values);
      UNPROTECT(2);
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  };
  char what[160];
  std::snprintf(what, sizeof what,
                "dense_onehot could not allocate its result (%d integer arrays of %lld cells)",
                (matrix ? 1 : 0) + (array ? 1 : 0), static_cast<long long>(cells));
  return build_r_object(what, build);
}

} // namespace

// `side` 1 places the sequences at the start of the window, 2 at the centre, anything else at the
// end; `padding` gives its first byte. R has checked the alphabet, the padding and the sizes.
// `matrix_names` and `array_names` (lists, or NULL) become the dimnames of the arrays here, so
// that naming them in R never copies them.
// [[Rcpp::export]]
SEXP dense_onehot(Rcpp::CharacterVector sequences, Rcpp::CharacterVector alphabet,
                  std::string padding, int length, int side, bool matrix, bool array,
                  SEXP matrix_names, SEXP array_names, int nthreads) {
  const TextBuffer residues = copy_texts(alphabet);
  const std::string problem = alphabet_problem(residues);
  if (!problem.empty())
    Rcpp::stop(problem);
  const unsigned char pad = padding.empty() ? 0 : static_cast<unsigned char>(padding[0]);
  const AlphabetCodes codes = alphabet_codes(residues, pad);
  const int n = sequences.size();
  if (length < 0 || static_cast<std::int64_t>(length) * codes.features > INT_MAX)
    Rcpp::stop("`length` %d with %d features per position needs more columns than an R matrix "
               "can hold.",
               length, codes.features);

  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    const TextBuffer texts = memory_context(
        [&] {
          return "dense_onehot ran out of memory while copying " + std::to_string(n) +
                 " sequences.";
        },
        [&] { return copy_texts(sequences); });
    const WindowSide window = window_side(side);
    const SparsePlan plan{&texts, codes, pad, length, window};
    Rcpp::Shield<SEXP> arrays(dense_arrays(n, length, codes.features, matrix, array));
    SEXP m = VECTOR_ELT(arrays, 0), a = VECTOR_ELT(arrays, 1);
    const DenseOnehotOutput out{matrix ? INTEGER(m) : nullptr, array ? INTEGER(a) : nullptr};
    RegionGuard guard;
    fill_dense_onehot(plan, out, guard, nthreads);
    if (matrix && !Rf_isNull(matrix_names))
      Rf_setAttrib(m, R_DimNamesSymbol, matrix_names);
    if (array && !Rf_isNull(array_names))
      Rf_setAttrib(a, R_DimNamesSymbol, array_names);
    result = arrays;
  }
  return result;
}
