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
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::int64_t max_matrix_columns = 2147483647;
constexpr std::int64_t max_vector_length = static_cast<std::int64_t>(R_XLEN_T_MAX);

// What the arguments ask for, once every check with a message of its own has passed.
// `alphabet_index` holds the residues' indexes and then the padding symbol's.
struct EncodingRequest {
  bool onehot;
  bool mean_summary;
  unsigned char padding;
  std::unordered_map<unsigned char, int> alphabet_index;
  int padding_index;
  int p_columns = 0;
  std::vector<double> properties; // row-major: the P values of row k are contiguous
};

// Everything the workers read. `code` maps a byte to the row it encodes as: in one-hot mode
// the feature to mark (unknown bytes mark the padding feature), in property mode the row of
// `properties` or -1 for zeros (unknown bytes and the padding symbol's index).
struct EncodingPlan {
  bool onehot;
  bool mean_summary;
  int n, length, features, threads;
  unsigned char padding_symbol;
  std::array<int, 256> code;
  std::vector<double> properties;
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
  const unsigned char *text = reinterpret_cast<const unsigned char *>(plan.texts->text(s));
  const std::int64_t text_length = plan.texts->length(s);
  double *cube = out.cube + row_width * s;
  double *flat = out.flattened + s; // column c of this row sits at flat[n * c]

  if (plan.onehot) {
    for (std::int64_t c = 0; c < row_width; ++c)
      cube[c] = 0.0;
    for (std::int64_t c = 0; c < row_width; ++c)
      flat[n * c] = 0.0;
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
  if (!plan.mean_summary)
    return;
  // Summed from the sequence's cube block, still in cache, in position order. Zero cells leave
  // the sum unchanged (it starts at +0.0, so it is never -0.0), so this equals summing only the
  // residue positions. The divisor is the whole text's byte length: cut, unknown and padding
  // bytes count in it while adding nothing.
  for (int j = 0; j < nf; ++j) {
    double sum = 0.0;
    for (int p = 0; p < len; ++p)
      sum += cube[static_cast<std::int64_t>(p) * nf + j];
    out.summary[s + n * j] = text_length > 0 ? sum / static_cast<double>(text_length) : 0.0;
  }
}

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

  const int a = alphabet.size();
  if (a == 0)
    Rcpp::stop("`alphabet` cannot be empty.");
  for (int i = 0; i < a; ++i) {
    SEXP el = STRING_ELT(alphabet, i); // NA reads as its two bytes and so fails here
    if (LENGTH(el) != 1)
      Rcpp::stop("`alphabet` must contain single-character strings; element %d is \"%s\".", i + 1,
                 R_CHAR(el));
  }

  // A repeated residue would leave a hole in the dense range 0..S-1, so the padding index could
  // land on a residue's feature or a residue's index beyond the feature rows.
  std::unordered_map<unsigned char, int> &alphabet_index = request.alphabet_index;
  alphabet_index.reserve(static_cast<std::size_t>(a) + 1);
  for (int i = 0; i < a; ++i) {
    unsigned char b = static_cast<unsigned char>(R_CHAR(STRING_ELT(alphabet, i))[0]);
    auto seen = alphabet_index.emplace(b, i);
    if (!seen.second)
      Rcpp::stop("`alphabet` repeats \"%s\" at elements %d and %d.",
                 std::string(1, static_cast<char>(b)), seen.first->second + 1, i + 1);
  }

  request.padding = static_cast<unsigned char>(padding_symbol);
  alphabet_index.emplace(request.padding, static_cast<int>(alphabet_index.size()));
  const int s_entries = static_cast<int>(alphabet_index.size());
  request.padding_index = alphabet_index.at(request.padding);

  if (!request.onehot) {
    if (prop_mat.isNull())
      Rcpp::stop("`prop_mat` is required when mode == \"property\".");
    Rcpp::NumericMatrix table(prop_mat.get());
    const int rows = table.nrow();
    if (rows != a && rows != s_entries)
      Rcpp::stop("`prop_mat` rows (%d) must match `alphabet` length (%d).", rows, a);
    const int p_columns = table.ncol();
    if (p_columns == 0)
      Rcpp::stop("`prop_mat` has zero columns.");
    // Only the residue rows are ever read; a padding row (rows == S) is dropped.
    request.p_columns = p_columns;
    request.properties.resize(static_cast<std::size_t>(a) * p_columns);
    for (int k = 0; k < a; ++k)
      for (int j = 0; j < p_columns; ++j)
        request.properties[static_cast<std::size_t>(k) * p_columns + j] =
            table[k + static_cast<std::int64_t>(rows) * j];
  }
  return request;
}

// The encoded length, the thread count and the byte codes; fails when the arrays would not fit
// R's limits.
EncodingPlan make_plan(EncodingRequest &request, const SequenceTexts &texts, int max_length,
                       int nthreads) {
  const int n = static_cast<int>(texts.size());
  int length = max_length;
  if (length < 1) {
    length = 0;
    for (int s = 0; s < n; ++s)
      length = std::max(length, texts.length(s));
  }
  EncodingPlan plan;
  plan.threads = set_default_threads(nthreads);
  const int features =
      request.onehot ? static_cast<int>(request.alphabet_index.size()) : request.p_columns;

  const std::int64_t row_width = static_cast<std::int64_t>(length) * features;
  if (row_width > max_matrix_columns)
    Rcpp::stop("`max_length` %d with %d features per position exceeds the 2147483647 columns "
               "an R matrix can hold.",
               length, features);
  if (row_width * n > max_vector_length)
    Rcpp::stop("`max_length` %d with %d features per position and %d sequences exceeds the %d "
               "elements an R vector can hold.",
               length, features, n, max_vector_length);
  if (request.mean_summary && static_cast<std::int64_t>(request.p_columns) * n > max_vector_length)
    Rcpp::stop("`prop_mat` with %d columns and %d sequences exceeds the %d elements an R "
               "vector can hold.",
               request.p_columns, n, max_vector_length);

  plan.onehot = request.onehot;
  plan.mean_summary = request.mean_summary;
  plan.n = n;
  plan.length = length;
  plan.features = features;
  plan.padding_symbol = request.padding;
  plan.properties.swap(request.properties);
  // The hash table decides every byte once here, so the fill needs no hashing.
  for (int b = 0; b < 256; ++b) {
    auto it = request.alphabet_index.find(static_cast<unsigned char>(b));
    int k = it == request.alphabet_index.end() ? request.padding_index : it->second;
    plan.code[b] = request.onehot ? k : (k == request.padding_index ? -1 : k);
  }
  plan.texts = &texts;
  return plan;
}

// The R arrays the workers fill. Workers write every cell of their sequences, zeros included,
// so the arrays need no zero-filling on R's thread.
struct EncodedArrays {
  Rcpp::NumericVector cube, flattened, summary;

  explicit EncodedArrays(const EncodingPlan &plan) {
    const std::int64_t row_width = static_cast<std::int64_t>(plan.length) * plan.features;
    const R_xlen_t cube_length = static_cast<R_xlen_t>(row_width * plan.n);
    cube = Rcpp::NumericVector(Rcpp::no_init(cube_length));
    cube.attr("dim") = Rcpp::IntegerVector::create(plan.features, plan.length, plan.n);
    flattened = Rcpp::NumericVector(Rcpp::no_init(cube_length));
    flattened.attr("dim") = Rcpp::IntegerVector::create(plan.n, static_cast<int>(row_width));
    if (plan.mean_summary) {
      summary = Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(plan.features) * plan.n));
      summary.attr("dim") = Rcpp::IntegerVector::create(plan.n, plan.features);
    }
  }

  EncodingOutput pointers(const EncodingPlan &plan) {
    return {cube.begin(), flattened.begin(), plan.mean_summary ? summary.begin() : nullptr};
  }
};

// The one region: each worker a contiguous block of sequences.
void encode_all(const EncodingPlan &plan, const EncodingOutput &out) {
  RegionGuard guard;
  // Cells written per sequence (cube and flattened row), the unit the guard counts.
  const std::int64_t cells = 2 * static_cast<std::int64_t>(plan.length) * plan.features + 1;
#pragma omp parallel
  {
    const int t = thread_number();
#pragma omp for schedule(static)
    for (int s = 0; s < plan.n; ++s)
      guard.attempt(t, cells, [&] { encode_one(s, plan, out); });
  }
  guard.rethrow();
}

Rcpp::List encoding_result(const EncodedArrays &arrays, const EncodingPlan &plan,
                           const Rcpp::CharacterVector &alphabet, char padding_symbol) {
  const char padding_text[2] = {padding_symbol, '\0'};
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("cube") = arrays.cube,
                                         Rcpp::Named("flattened") = arrays.flattened);
  if (plan.mean_summary)
    result.push_back(arrays.summary, "summary");
  result.push_back(alphabet, "sequence.dictionary");
  Rcpp::CharacterVector padding_out(1);
  SET_STRING_ELT(padding_out, 0, Rf_mkChar(padding_text)); // a NUL padding byte gives ""
  result.push_back(padding_out, "padding.symbol");
  result.push_back(Rcpp::IntegerVector::create(plan.threads), "threads");
  return result;
}

} // namespace

// [[Rcpp::export]]
Rcpp::List encodeSequences_cpp(const Rcpp::CharacterVector &sequences, std::string mode,
                               Rcpp::CharacterVector alphabet,
                               Rcpp::Nullable<Rcpp::NumericMatrix> prop_mat, char padding_symbol,
                               std::string summary, int max_length, int nthreads) {
  EncodingRequest request = validate(sequences, mode, alphabet, prop_mat, padding_symbol, summary);
  // Every check that has a message of its own has passed: the texts can be copied now.
  const SequenceTexts texts(sequences);
  const EncodingPlan plan = make_plan(request, texts, max_length, nthreads);
  EncodedArrays arrays(plan);
  encode_all(plan, arrays.pointers(plan));
  return encoding_result(arrays, plan, alphabet, padding_symbol);
}
