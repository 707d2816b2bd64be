// Sequence encoding: every sequence cut or padded to one length L, each position a one-hot
// vector over the alphabet plus the padding symbol, or the residue's row of a property matrix,
// optionally with the per-sequence mean of those rows.
// R's thread validates, copies the texts and the property table into plain containers and
// allocates the whole result; one OpenMP region, sized by the work, then fills its arrays, each
// worker a contiguous block of sequences, writing every cell of its own sequences exactly once.
#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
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
  const TextBuffer *texts;
};

struct EncodingOutput {
  double *cube;
  double *flattened;
  double *summary;
};

// Cells written between two looks at the stop flag inside one long row.
constexpr std::int64_t cells_per_check = 1 << 20;
// Cells written that justify one more thread.
constexpr std::int64_t cells_per_thread = 1 << 16;

// Runs f(from, to) over [0, count) in blocks, asking `stop` between them; false once stopping.
template <class F> bool in_blocks(std::int64_t count, std::int64_t block, StopCheck &stop, F &&f) {
  for (std::int64_t from = 0; from < count; from += block) {
    const std::int64_t to = std::min(count, from + block);
    if (from > 0 && stop.stop_requested(to - from))
      return false;
    f(from, to);
  }
  return true;
}

void encode_one(int s, const EncodingPlan &plan, const EncodingOutput &out, StopCheck &stop) {
  const std::int64_t n = plan.n;
  const int len = plan.length, nf = plan.features;
  const std::int64_t row_width = static_cast<std::int64_t>(len) * nf;
  const unsigned char *text = reinterpret_cast<const unsigned char *>(plan.texts->text(s));
  const std::int64_t text_length = plan.texts->length(s);
  double *cube = out.cube + row_width * s;
  double *flat = out.flattened + s; // column c of this row sits at flat[n * c]

  if (plan.onehot) {
    const bool zeroed =
        in_blocks(row_width, cells_per_check, stop, [&](std::int64_t a, std::int64_t b) {
          for (std::int64_t c = a; c < b; ++c)
            cube[c] = 0.0;
          for (std::int64_t c = a; c < b; ++c)
            flat[n * c] = 0.0;
        });
    if (!zeroed)
      return;
    for (int p = 0; p < len; ++p) {
      unsigned char b = p < text_length ? text[p] : plan.padding_symbol;
      std::int64_t c = static_cast<std::int64_t>(p) * nf + plan.code[b];
      cube[c] = 1.0;
      flat[n * c] = 1.0;
    }
    return;
  }

  const std::int64_t positions_per_check = std::max<std::int64_t>(1, cells_per_check / nf);
  const bool filled =
      in_blocks(len, positions_per_check, stop, [&](std::int64_t a, std::int64_t z) {
        for (std::int64_t p = a; p < z; ++p) {
          unsigned char b = p < text_length ? text[p] : plan.padding_symbol;
          int k = plan.code[b];
          std::int64_t c0 = p * nf;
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
      });
  if (!filled || !plan.mean_summary)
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
EncodingPlan make_plan(EncodingRequest &request, const TextBuffer &texts, int max_length,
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

// The whole R result, made before the region through R's API alone, and the arrays in it that
// the workers fill. Workers write every cell of their sequences, zeros included, so the arrays
// need no zero-filling on R's thread.
SEXP encoding_result(const EncodingPlan &plan, SEXP alphabet, char padding_symbol) {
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
    put("threads", Rf_ScalarInteger(plan.threads));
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

// The one region, on a team sized by the cells to write: each worker a contiguous block of
// sequences.
void encode_all(const EncodingPlan &plan, const EncodingOutput &out) {
  RegionGuard guard;
  // Cells written per sequence (cube and flattened row), the unit the guard counts.
  const std::int64_t cells = 2 * static_cast<std::int64_t>(plan.length) * plan.features + 1;
  const double all_cells = static_cast<double>(cells) * plan.n;
  const int team = team_for(plan.threads,
                            all_cells > 9e18 ? std::numeric_limits<std::int64_t>::max()
                                             : std::int64_t(all_cells),
                            cells_per_thread);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    RegionGuard::ThreadStop stop = guard.for_thread(t);
#pragma omp for schedule(static) nowait
    for (int s = 0; s < plan.n; ++s)
      guard.attempt(t, cells, [&] { encode_one(s, plan, out, stop); });
    guard.finish(t, team_count());
  }
  guard.rethrow();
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
    const EncodingPlan plan = make_plan(request, texts, max_length, nthreads);
    Rcpp::Shield<SEXP> list(encoding_result(plan, alphabet, padding_symbol));
    encode_all(plan, output_pointers(list, plan));
    result = list;
  }
  return Rcpp::List(result);
}
