// encodeSequences_cpp, the R routine of the dense encoding: every sequence cut or padded to one
// length L, each position a one-hot vector over the alphabet plus the padding symbol, or the
// residue's row of a property matrix, optionally with the per-sequence mean of those rows.
// R's thread validates, copies the texts and the property table into plain containers and
// allocates the whole result; the fill (sequence_encoding.h) then writes its arrays in one OpenMP
// region.
#include "r_boundary.h"
#include "sequence_encoding.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t max_matrix_columns = 2147483647;
constexpr std::int64_t max_vector_length = static_cast<std::int64_t>(R_XLEN_T_MAX);

// The checks in their documented order; the messages name the argument.
EncodingRequest validate(const Rcpp::CharacterVector &sequences, std::string mode,
                         const Rcpp::CharacterVector &alphabet,
                         const Rcpp::Nullable<Rcpp::NumericMatrix> &prop_mat, char padding_symbol,
                         const std::string &summary) {
  EncodingRequest request;
  if (sequences.size() == 0)
    Rcpp::stop("`sequences` is empty.");

  for (char &ch : mode)
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
  if (mode != "onehot" && mode != "property")
    Rcpp::stop("`mode` must be either \"onehot\" or \"property\".");
  request.onehot = mode == "onehot";
  request.mean_summary = !request.onehot && summary == "mean";

  const TextBuffer residues = copy_texts(alphabet); // NA reads as its two bytes and so fails
  const std::string problem = alphabet_problem(residues);
  if (!problem.empty())
    Rcpp::stop(problem);
  request.padding = static_cast<unsigned char>(padding_symbol);
  request.codes = alphabet_codes(residues, request.padding);

  if (!request.onehot) {
    if (prop_mat.isNull())
      Rcpp::stop("`prop_mat` is required when mode == \"property\".");
    Rcpp::NumericMatrix table(prop_mat.get());
    const int a = alphabet.size();
    const int rows = table.nrow();
    if (rows != a && rows != request.codes.features)
      Rcpp::stop("`prop_mat` rows (%d) must match `alphabet` length (%d).", rows, a);
    const int p_columns = table.ncol();
    if (p_columns == 0)
      Rcpp::stop("`prop_mat` has zero columns.");
    // Only the residue rows are ever read; a padding row (one more than the residues) is dropped.
    request.p_columns = p_columns;
    request.properties.resize(static_cast<std::size_t>(a) * p_columns);
    for (int k = 0; k < a; ++k)
      for (int j = 0; j < p_columns; ++j)
        request.properties[static_cast<std::size_t>(k) * p_columns + j] =
            table[k + static_cast<std::int64_t>(rows) * j];
  }
  return request;
}

// Fails when the arrays would not fit R's limits.
void check_r_limits(const EncodingPlan &plan) {
  const std::int64_t row_width = static_cast<std::int64_t>(plan.length) * plan.features;
  if (row_width > max_matrix_columns)
    Rcpp::stop("`max_length` %d with %d features per position exceeds the 2147483647 columns "
               "an R matrix can hold.",
               plan.length, plan.features);
  if (row_width * plan.n > max_vector_length)
    Rcpp::stop("`max_length` %d with %d features per position and %d sequences exceeds the %d "
               "elements an R vector can hold.",
               plan.length, plan.features, plan.n, max_vector_length);
  if (plan.mean_summary && static_cast<std::int64_t>(plan.features) * plan.n > max_vector_length)
    Rcpp::stop("`prop_mat` with %d columns and %d sequences exceeds the %d elements an R "
               "vector can hold.",
               plan.features, plan.n, max_vector_length);
}

// The whole R result, made before the region through R's API alone, and the arrays in it that
// the workers fill. Workers write every cell of their sequences, zeros included, so the arrays
// need no zero-filling on R's thread.
SEXP encoding_result(const EncodingPlan &plan, SEXP alphabet, char padding_symbol, int threads) {
  const std::int64_t row_width = static_cast<std::int64_t>(plan.length) * plan.features;
  const R_xlen_t cube_length = static_cast<R_xlen_t>(row_width * plan.n);
  const char padding_text[2] = {padding_symbol, '\0'};
  auto build = [&]() -> SEXP {
    const int elements = plan.mean_summary ? 6 : 5;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, elements));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, elements));
    int e = 0;
    auto put = [&](const char *name, SEXP value) {
      SET_VECTOR_ELT(out, e, value);
      SET_STRING_ELT(names, e++, Rf_mkChar(name));
    };
    auto array = [&](R_xlen_t length, std::initializer_list<int> dims) {
      SEXP values = PROTECT(Rf_allocVector(REALSXP, length));
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dims.size())));
      std::copy(dims.begin(), dims.end(), INTEGER(dim));
      Rf_setAttrib(values, R_DimSymbol, dim);
      UNPROTECT(2);
      return values;
    };
    put("cube", array(cube_length, {plan.features, plan.length, plan.n}));
    put("flattened", array(cube_length, {plan.n, static_cast<int>(row_width)}));
    if (plan.mean_summary)
      put("summary", array(static_cast<R_xlen_t>(plan.features) * plan.n, {plan.n, plan.features}));
    put("sequence.dictionary", alphabet);
    put("padding.symbol", Rf_mkString(padding_text)); // a NUL padding byte gives ""
    put("threads", Rf_ScalarInteger(threads));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  };
  char what[256];
  std::snprintf(what, sizeof what,
                "encodeSequences_cpp could not allocate its result (%s arrays of %lld doubles)",
                plan.mean_summary ? "3" : "2", static_cast<long long>(cube_length));
  return build_r_object(what, build);
}

EncodingOutput output_pointers(SEXP result, const EncodingPlan &plan) {
  return {REAL(VECTOR_ELT(result, 0)), REAL(VECTOR_ELT(result, 1)),
          plan.mean_summary ? REAL(VECTOR_ELT(result, 2)) : nullptr};
}

} // namespace

// [[Rcpp::export]]
Rcpp::List encodeSequences_cpp(const Rcpp::CharacterVector &sequences, std::string mode,
                               Rcpp::CharacterVector alphabet,
                               Rcpp::Nullable<Rcpp::NumericMatrix> prop_mat, char padding_symbol,
                               std::string summary, int max_length, int nthreads) {
  // Every native structure is gone before the result goes back to R.
  SEXP result;
  {
    EncodingRequest request =
        validate(sequences, mode, alphabet, prop_mat, padding_symbol, summary);
    // Every check that has a message of its own has passed: the texts can be copied now.
    const TextBuffer texts = memory_context(
        [&] {
          return "encodeSequences_cpp ran out of memory while copying " +
                 std::to_string(sequences.size()) + " sequences.";
        },
        [&] { return copy_texts(sequences); });
    const int threads = set_default_threads(nthreads);
    const EncodingPlan plan = plan_encoding(request, texts, max_length);
    check_r_limits(plan);
    Rcpp::Shield<SEXP> list(encoding_result(plan, alphabet, padding_symbol, threads));
    RegionGuard guard;
    encode_all(plan, output_pointers(list, plan), guard, threads);
    result = list;
  }
  return Rcpp::List(result);
}
