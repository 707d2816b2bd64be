// Sparse one-hot encoding: a dgCMatrix with one row per sequence and one column per (position,
// feature), where every row holds exactly one 1 per position, written in compressed-column
// form without ever holding the dense matrix. R's thread copies the texts; one OpenMP region
// then counts, per block of sequences, the non-zeros of every column, and after a barrier fills
// the row indices, each block at offsets of its own, so no lock is needed and row indices come
// out ascending within a column whatever the number of threads. R's thread builds the object.

#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

constexpr int block_chunk = 4096; // sequences between two looks at the stop flag

// Where sequence text goes in the window of `length` positions: position p holds byte
// p - left of the text when that lies inside the text, the padding feature otherwise.
// End: left = 0; start: left = length - n; centre: half of length - n, truncated toward zero,
// so an odd padding goes at the end and an odd cut comes off the end.
inline int window_left(int side, int length, int n) {
  switch (side) {
  case 1:
    return length - n;
  case 2:
    return (length - n) / 2;
  default:
    return 0;
  }
}

struct OnehotPlan {
  const TextBuffer *texts;
  std::array<int, 256> code; // feature of each byte; unknown bytes mark the padding feature
  int padding_feature;
  int features;
  int length;
  int side;
};

// Calls f(column) for every position of sequence s, in position order.
template <class F> inline void for_each_column(const OnehotPlan &plan, int s, F &&f) {
  const unsigned char *text = reinterpret_cast<const unsigned char *>(plan.texts->text(s));
  const int n = plan.texts->length(s);
  const int left = window_left(plan.side, plan.length, n);
  for (int p = 0; p < plan.length; ++p) {
    const int at = p - left;
    const int feature = (at >= 0 && at < n) ? plan.code[text[at]] : plan.padding_feature;
    f(p * plan.features + feature);
  }
}

} // namespace

// [[Rcpp::export]]
SEXP sparse_onehot(Rcpp::CharacterVector sequences, Rcpp::CharacterVector alphabet,
                   std::string padding, int length, int side, int nthreads) {
  const int n = sequences.size();
  const int features = alphabet.size() + 1;
  const int columns = length * features; // R has checked that this and n * length fit

  OnehotPlan plan;
  plan.padding_feature = features - 1;
  plan.code.fill(plan.padding_feature);
  for (int a = 0; a < alphabet.size(); ++a)
    plan.code[static_cast<unsigned char>(CHAR(STRING_ELT(alphabet, a))[0])] = a;
  plan.features = features;
  plan.length = length;
  plan.side = side;
  const TextBuffer texts = copy_texts(sequences);
  plan.texts = &texts;

  // A block needs enough sequences to be worth a thread; small calls run on one.
  const int team = team_for(nthreads, n, block_chunk);
  std::vector<std::int64_t> offsets(static_cast<std::size_t>(team) * columns, 0);
  Rcpp::IntegerVector p_slot(columns + 1);
  const std::int64_t nnz = static_cast<std::int64_t>(n) * length;
  Rcpp::IntegerVector i_slot(Rcpp::no_init(static_cast<R_xlen_t>(nnz)));
  Rcpp::NumericVector x_slot(Rcpp::no_init(static_cast<R_xlen_t>(nnz)));
  int *rows = i_slot.begin();
  double *ones = x_slot.begin();
  int *col_start = p_slot.begin();
  RegionGuard guard;

#pragma omp parallel num_threads(team)
  {
    // One block of sequences per thread of the team that really runs.
    const int b = thread_number();
    const int blocks = team_count();
    const int from = static_cast<int>(static_cast<std::int64_t>(n) * b / blocks);
    const int to = static_cast<int>(static_cast<std::int64_t>(n) * (b + 1) / blocks);
    std::int64_t *count = offsets.data() + static_cast<std::size_t>(b) * columns;
    for (int s = from; s < to; s += block_chunk) {
      if (guard.stop_requested(b, static_cast<std::int64_t>(block_chunk) * length))
        break;
      const int end = std::min(to, s + block_chunk);
      for (int r = s; r < end; ++r)
        for_each_column(plan, r, [&](int c) { ++count[c]; });
    }
#pragma omp barrier
    // Column c holds block 0's rows, then block 1's, ...: turn the counts into start offsets.
#pragma omp single
    {
      std::int64_t total = 0;
      for (int c = 0; c < columns; ++c) {
        col_start[c] = static_cast<int>(total);
        for (int k = 0; k < blocks; ++k) {
          std::int64_t &slot = offsets[static_cast<std::size_t>(k) * columns + c];
          const std::int64_t here = slot;
          slot = total;
          total += here;
        }
      }
      col_start[columns] = static_cast<int>(total);
    }
    for (int s = from; s < to && !guard.stopped(); s += block_chunk) {
      if (guard.stop_requested(b, static_cast<std::int64_t>(block_chunk) * length))
        break;
      const int end = std::min(to, s + block_chunk);
      for (int r = s; r < end; ++r)
        for_each_column(plan, r, [&](int c) {
          const std::int64_t at = count[c]++;
          rows[at] = r;
          ones[at] = 1.0;
        });
    }
  }
  guard.rethrow();

  Rcpp::S4 matrix("dgCMatrix");
  matrix.slot("i") = i_slot;
  matrix.slot("p") = p_slot;
  matrix.slot("x") = x_slot;
  matrix.slot("Dim") = Rcpp::IntegerVector::create(n, columns);
  return matrix;
}
