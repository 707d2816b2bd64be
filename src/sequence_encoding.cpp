// Sequence encoding: every sequence cut or padded to one length L, each position a one-hot
// vector over the alphabet plus the padding symbol, or the residue's row of a property matrix,
// optionally with the per-sequence mean of those rows.
// R's thread validates, copies the texts and the property table into plain containers and
// allocates the outputs; one OpenMP region then fills them, each worker a contiguous block of
// sequences, writing every cell of its own sequences exactly once, so no lock is needed.

#include "routine_support.h"

#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>


namespace {

constexpr std::int64_t max_matrix_columns = 2147483647;
constexpr std::int64_t max_vector_length = static_cast<std::int64_t>(R_XLEN_T_MAX);

// Everything the workers read. `code` maps a byte to the row it encodes as: in one-hot mode
// the feature to mark (unknown bytes mark the padding feature), in property mode the row of
// `properties` or -1 for zeros (unknown bytes and the padding symbol's index).
struct EncodingPlan {
  bool onehot;
  bool mean_summary;
  int n, length, features;
  unsigned char padding_symbol;
  std::array<int, 256> code;
  std::vector<double> properties; // row-major: the P values of row k are contiguous
  const SequenceTexts *texts;
};

struct EncodingOutput {
  double *cube;
  double *flattened;
  double *summary;
};

void encode_one(int s, const EncodingPlan &plan, const EncodingOutput &out) {
  const std::int64_t n = plan.n;
  const int len = plan.length, nf = plan.features;
  const std::int64_t row_width = static_cast<std::int64_t>(len) * nf;
  const unsigned char *text =
      reinterpret_cast<const unsigned char *>(plan.texts->text(s));
  const std::int64_t text_length = plan.texts->length(s);
  double *cube = out.cube + row_width * s;
  double *flat = out.flattened + s; // column c of this row sits at flat[n * c]

  if (plan.onehot) {
    for (std::int64_t c = 0; c < row_width; ++c) cube[c] = 0.0;
    for (std::int64_t c = 0; c < row_width; ++c) flat[n * c] = 0.0;
    for (int p = 0; p < len; ++p) {
      unsigned char b = p < text_length ? text[p] : plan.padding_symbol;
      std::int64_t c = static_cast<std::int64_t>(p) * nf + plan.code[b];
      cube[c] = 1.0;
      flat[n * c] = 1.0;
    }
    return;
  }

  for (int p = 0; p < len; ++p) {
    unsigned char b = p < text_length ? text[p] : plan.padding_symbol;
    int k = plan.code[b];
    std::int64_t c0 = static_cast<std::int64_t>(p) * nf;
    if (k < 0) {
      for (int j = 0; j < nf; ++j) {
        cube[c0 + j] = 0.0;
        flat[n * (c0 + j)] = 0.0;
      }
      continue;
    }
    const double *row = plan.properties.data() + static_cast<std::int64_t>(k) * nf;
    for (int j = 0; j < nf; ++j) {
      double v = row[j];
      cube[c0 + j] = v;
      flat[n * (c0 + j)] = v;
    }
  }
  if (!plan.mean_summary) return;
  // Summed from the sequence's cube block, still in cache, in position order. Zero cells leave
  // the sum unchanged (it starts at +0.0, so it is never -0.0), so this equals summing only the
  // residue positions. The divisor is the whole text's byte length: cut, unknown and padding
  // bytes count in it while adding nothing.
  for (int j = 0; j < nf; ++j) {
    double sum = 0.0;
    for (int p = 0; p < len; ++p) sum += cube[static_cast<std::int64_t>(p) * nf + j];
    out.summary[s + n * j] = text_length > 0 ? sum / static_cast<double>(text_length) : 0.0;
  }
}

} // namespace

// [[Rcpp::export]]
Rcpp::List encodeSequences_cpp(const Rcpp::CharacterVector &sequences, std::string mode,
                               Rcpp::CharacterVector alphabet,
                               Rcpp::Nullable<Rcpp::NumericMatrix> prop_mat,
                               char padding_symbol, std::string summary, int max_length,
                               int nthreads) {
  const int n = sequences.size();
  if (n == 0) Rcpp::stop("`sequences` is empty.");

  for (char &ch : mode)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (mode != "onehot" && mode != "property")
    Rcpp::stop("`mode` must be either \"onehot\" or \"property\".");
  const bool onehot = mode == "onehot";

  const int a = alphabet.size();
  if (a == 0) Rcpp::stop("`alphabet` cannot be empty.");
  for (int i = 0; i < a; ++i) {
    SEXP el = STRING_ELT(alphabet, i); // NA reads as its two bytes and so fails here
    if (LENGTH(el) != 1)
      Rcpp::stop("`alphabet` must contain single-character strings; element %d is \"%s\".",
                 i + 1, R_CHAR(el));
  }

  // A repeated residue would leave a hole in the dense range 0..S-1, so the padding index could
  // land on a residue's feature or a residue's index beyond the feature rows.
  std::unordered_map<unsigned char, int> alphabet_index;
  alphabet_index.reserve(static_cast<std::size_t>(a) + 1);
  for (int i = 0; i < a; ++i) {
    unsigned char b = static_cast<unsigned char>(R_CHAR(STRING_ELT(alphabet, i))[0]);
    auto seen = alphabet_index.emplace(b, i);
    if (!seen.second)
      Rcpp::stop("`alphabet` repeats \"%s\" at elements %d and %d.",
                 std::string(1, static_cast<char>(b)), seen.first->second + 1, i + 1);
  }

  const unsigned char padding = static_cast<unsigned char>(padding_symbol);
  alphabet_index.emplace(padding, static_cast<int>(alphabet_index.size()));
  const int s_entries = static_cast<int>(alphabet_index.size());
  const int padding_index = alphabet_index.at(padding);

  int p_columns = 0;
  std::vector<double> properties;
  if (!onehot) {
    if (prop_mat.isNull()) Rcpp::stop("`prop_mat` is required when mode == \"property\".");
    Rcpp::NumericMatrix table(prop_mat.get());
    const int rows = table.nrow();
    if (rows != a && rows != s_entries)
      Rcpp::stop("`prop_mat` rows (%d) must match `alphabet` length (%d).", rows, a);
    p_columns = table.ncol();
    if (p_columns == 0) Rcpp::stop("`prop_mat` has zero columns.");
    // Only the residue rows are ever read; a padding row (rows == S) is dropped.
    properties.resize(static_cast<std::size_t>(a) * p_columns);
    for (int k = 0; k < a; ++k)
      for (int j = 0; j < p_columns; ++j)
        properties[static_cast<std::size_t>(k) * p_columns + j] =
            table[k + static_cast<std::int64_t>(rows) * j];
  }

  // Every check that has a message of its own has passed: the texts can be copied now.
  const SequenceTexts texts(sequences);
  int length = max_length;
  if (length < 1) {
    length = 0;
    for (int s = 0; s < n; ++s) length = std::max(length, texts.length(s));
  }
  const int threads = set_default_threads(nthreads);
  const int features = onehot ? s_entries : p_columns;
  const bool mean_summary = !onehot && summary == "mean";

  const std::int64_t row_width = static_cast<std::int64_t>(length) * features;
  if (row_width > max_matrix_columns)
    Rcpp::stop("`max_length` %d with %d features per position exceeds the 2147483647 columns "
               "an R matrix can hold.",
               length, features);
  if (row_width * n > max_vector_length)
    Rcpp::stop("`max_length` %d with %d features per position and %d sequences exceeds the %d "
               "elements an R vector can hold.",
               length, features, n, max_vector_length);
  if (mean_summary && static_cast<std::int64_t>(p_columns) * n > max_vector_length)
    Rcpp::stop("`prop_mat` with %d columns and %d sequences exceeds the %d elements an R "
               "vector can hold.",
               p_columns, n, max_vector_length);

  EncodingPlan plan;
  plan.onehot = onehot;
  plan.mean_summary = mean_summary;
  plan.n = n;
  plan.length = length;
  plan.features = features;
  plan.padding_symbol = padding;
  plan.properties.swap(properties);
  // The hash table decides every byte once here, so the fill needs no hashing.
  for (int b = 0; b < 256; ++b) {
    auto it = alphabet_index.find(static_cast<unsigned char>(b));
    int k = it == alphabet_index.end() ? padding_index : it->second;
    plan.code[b] = onehot ? k : (k == padding_index ? -1 : k);
  }
  plan.texts = &texts;

  // Workers write every cell of their sequences, zeros included, so the outputs need no
  // zero-filling on R's thread.
  const R_xlen_t cube_length = static_cast<R_xlen_t>(row_width * n);
  Rcpp::NumericVector cube(Rcpp::no_init(cube_length));
  cube.attr("dim") = Rcpp::IntegerVector::create(features, length, n);
  Rcpp::NumericVector flattened(Rcpp::no_init(cube_length));
  flattened.attr("dim") = Rcpp::IntegerVector::create(n, static_cast<int>(row_width));
  Rcpp::NumericVector summary_matrix;
  if (mean_summary) {
    summary_matrix = Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(p_columns) * n));
    summary_matrix.attr("dim") = Rcpp::IntegerVector::create(n, p_columns);
  }
  const EncodingOutput out{cube.begin(), flattened.begin(),
                           mean_summary ? summary_matrix.begin() : nullptr};

  RegionGuard guard;
  // Cells written per sequence (cube and flattened row), the unit the guard counts.
  const std::int64_t cells = 2 * row_width + 1;
#pragma omp parallel
  {
    const int t = thread_number();
#pragma omp for schedule(static)
    for (int s = 0; s < n; ++s) {
      guard.attempt(t, cells, [&] { encode_one(s, plan, out); });
    }
  }
  guard.rethrow();

  const char padding_text[2] = {padding_symbol, '\0'};
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("cube") = cube,
                                         Rcpp::Named("flattened") = flattened);
  if (mean_summary) result.push_back(summary_matrix, "summary");
  result.push_back(alphabet, "sequence.dictionary");
  Rcpp::CharacterVector padding_out(1);
  SET_STRING_ELT(padding_out, 0, Rf_mkChar(padding_text)); // a NUL padding byte gives ""
  result.push_back(padding_out, "padding.symbol");
  result.push_back(Rcpp::IntegerVector::create(threads), "threads");
  return result;
}
