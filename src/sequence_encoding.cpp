// The encodings of sequence_encoding.h. The dense fill deals contiguous blocks of sequences to the
// team and writes every cell of a sequence, zeros included, in the cube and the flattened matrix,
// asking the guard between blocks of cells inside a long row. The sparse fill counts, per block of
// sequences, the non-zeros of every column, turns the counts into offsets after a barrier (column
// c holds block 0's rows, then block 1's, ...) and writes the row indices at them, so no lock is
// needed and row indices come out ascending within a column.

#include "sequence_encoding.h"

#include "memory_budget.h"
#include "region_failure.h"
#include "stop_check.h"
#include "team_policy.h"

#include <algorithm>
#include <limits>

namespace {

// Cells written between two looks at the stop flag inside one long row.
constexpr std::int64_t cells_per_check = 1 << 20;
// Cells written that justify one more thread.
constexpr std::int64_t cells_per_thread = 1 << 16;
// Sequences of the sparse fill between two looks at the stop flag, and per thread at least.
constexpr int block_chunk = 4096;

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

PlacedText placed_at_end(const TextBuffer &texts, int s) {
  return {reinterpret_cast<const unsigned char *>(texts.text(s)), texts.length(s), 0};
}

void encode_one(int s, const EncodingPlan &plan, const EncodingOutput &out, StopCheck &stop) {
  const std::int64_t n = plan.n;
  const int len = plan.length, nf = plan.features;
  const std::int64_t row_width = static_cast<std::int64_t>(len) * nf;
  const PlacedText text = placed_at_end(*plan.texts, s);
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
      const std::int64_t c =
          static_cast<std::int64_t>(p) * nf + text.code(plan.code, plan.outside, p);
      cube[c] = 1.0;
      flat[n * c] = 1.0;
    }
    return;
  }

  const std::int64_t positions_per_check = std::max<std::int64_t>(1, cells_per_check / nf);
  const bool filled =
      in_blocks(len, positions_per_check, stop, [&](std::int64_t a, std::int64_t z) {
        for (std::int64_t p = a; p < z; ++p) {
          const int k = text.code(plan.code, plan.outside, p);
          const std::int64_t c0 = p * nf;
          if (k < 0) {
            for (int j = 0; j < nf; ++j) {
              cube[c0 + j] = 0.0;
              flat[n * (c0 + j)] = 0.0;
            }
            continue;
          }
          const double *row = plan.properties.data() + static_cast<std::int64_t>(k) * nf;
          for (int j = 0; j < nf; ++j) {
            const double v = row[j];
            cube[c0 + j] = v;
            flat[n * (c0 + j)] = v;
          }
        }
      });
  if (!filled || !plan.mean_summary)
    return;
  // Summed from the sequence's cube block, still in cache, in position order. Zero cells leave the
  // sum unchanged (it starts at +0.0, so it is never -0.0), so this equals summing only the
  // residue positions. The divisor is the whole text's byte length: cut, unknown and padding bytes
  // count in it while adding nothing.
  for (int j = 0; j < nf; ++j) {
    double sum = 0.0;
    for (int p = 0; p < len; ++p)
      sum += cube[static_cast<std::int64_t>(p) * nf + j];
    out.summary[s + n * j] = text.n > 0 ? sum / static_cast<double>(text.n) : 0.0;
  }
}

// Calls f(column) for every position of sequence s, in position order.
template <class F> inline void for_each_column(const SparsePlan &plan, int s, F &&f) {
  const TextBuffer &texts = *plan.texts;
  const int n = texts.length(s);
  const PlacedText text{reinterpret_cast<const unsigned char *>(texts.text(s)), n,
                        window_left(plan.side, plan.length, n)};
  const int features = plan.codes.features;
  const int outside = plan.codes.feature[plan.padding];
  for (int p = 0; p < plan.length; ++p)
    f(p * features + text.code(plan.codes.feature, outside, p));
}

} // namespace

std::string alphabet_problem(const TextBuffer &alphabet) {
  const std::size_t a = alphabet.size();
  if (a == 0)
    return "`alphabet` cannot be empty.";
  for (std::size_t i = 0; i < a; ++i)
    if (alphabet.length(i) != 1)
      return "`alphabet` must contain single-character strings; element " + std::to_string(i + 1) +
             " is \"" + std::string(alphabet.text(i), alphabet.length(i)) + "\".";
  // A repeated residue would leave a hole in the features 0 .. a - 1: the padding feature could
  // then land on a residue's, or a residue's feature beyond the property rows.
  std::array<std::size_t, 256> first;
  first.fill(a);
  for (std::size_t i = 0; i < a; ++i) {
    const unsigned char b = static_cast<unsigned char>(alphabet.text(i)[0]);
    if (first[b] < a)
      return "`alphabet` repeats \"" + std::string(1, static_cast<char>(b)) + "\" at elements " +
             std::to_string(first[b] + 1) + " and " + std::to_string(i + 1) + ".";
    first[b] = i;
  }
  return {};
}

AlphabetCodes alphabet_codes(const TextBuffer &alphabet, unsigned char padding) {
  const int a = static_cast<int>(alphabet.size());
  std::array<int, 256> residue;
  residue.fill(-1);
  for (int i = 0; i < a; ++i)
    residue[static_cast<unsigned char>(alphabet.text(i)[0])] = i;
  AlphabetCodes codes;
  const bool padding_is_residue = residue[padding] >= 0;
  codes.padding_feature = padding_is_residue ? residue[padding] : a;
  codes.features = padding_is_residue ? a : a + 1;
  for (int b = 0; b < 256; ++b)
    codes.feature[b] = residue[b] >= 0 ? residue[b] : codes.padding_feature;
  return codes;
}

EncodingPlan plan_encoding(EncodingRequest &request, const TextBuffer &texts, int max_length) {
  const int n = static_cast<int>(texts.size());
  int length = max_length;
  if (length < 1) {
    length = 0;
    for (int s = 0; s < n; ++s)
      length = std::max(length, texts.length(s));
  }
  const AlphabetCodes &codes = request.codes;
  EncodingPlan plan;
  plan.onehot = request.onehot;
  plan.mean_summary = request.mean_summary;
  plan.n = n;
  plan.length = length;
  plan.features = request.onehot ? codes.features : request.p_columns;
  for (int b = 0; b < 256; ++b) {
    const int k = codes.feature[b];
    plan.code[b] = request.onehot || k != codes.padding_feature ? k : -1;
  }
  plan.outside = plan.code[request.padding];
  plan.properties.swap(request.properties);
  plan.texts = &texts;
  return plan;
}

// The one region, on a team sized by the cells to write: each worker a contiguous block of
// sequences.
void encode_all(const EncodingPlan &plan, const EncodingOutput &out, RegionFailure &guard,
                int requested) {
  // Cells written per sequence (cube and flattened row), the unit the guard counts.
  const std::int64_t cells = 2 * static_cast<std::int64_t>(plan.length) * plan.features + 1;
  const double all_cells = static_cast<double>(cells) * plan.n;
  const int team = team_for(requested,
                            all_cells > 9e18 ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(all_cells),
                            cells_per_thread);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    RegionFailure::ThreadStop stop = guard.for_thread(t);
#pragma omp for schedule(static) nowait
    for (int s = 0; s < plan.n; ++s)
      guard.attempt(t, cells, [&] { encode_one(s, plan, out, stop); });
    guard.finish(t, team_count());
  }
  guard.rethrow();
}

void fill_dense_onehot(const SparsePlan &plan, const DenseOnehotOutput &out, RegionFailure &guard,
                       int requested) {
  const int n = static_cast<int>(plan.texts->size());
  const std::int64_t row_width = static_cast<std::int64_t>(plan.length) * plan.codes.features;
  const std::int64_t cells = row_width * n;
  const int arrays = (out.matrix ? 1 : 0) + (out.cube ? 1 : 0);
  const int team = team_for(requested, cells * arrays, cells_per_thread);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    const int threads = team_count();
    // A contiguous slice of the cells per thread, cleared in chunks between looks at the guard.
    const std::int64_t from = cells * t / threads, to = cells * (t + 1) / threads;
    for (std::int64_t a = from; a < to; a += cells_per_check)
      guard.attempt(t, cells_per_check * arrays, [&] {
        const std::int64_t b = std::min(to, a + cells_per_check);
        if (out.matrix)
          std::fill(out.matrix + a, out.matrix + b, 0);
        if (out.cube)
          std::fill(out.cube + a, out.cube + b, 0);
      });
#pragma omp barrier
    // Then the ones of a contiguous block of sequences per thread.
    const int first = static_cast<int>(static_cast<std::int64_t>(n) * t / threads);
    const int last = static_cast<int>(static_cast<std::int64_t>(n) * (t + 1) / threads);
    for (int s = first; s < last; s += block_chunk)
      guard.attempt(t, static_cast<std::int64_t>(block_chunk) * plan.length * arrays, [&] {
        for (int r = s, end = std::min(last, s + block_chunk); r < end; ++r)
          for_each_column(plan, r, [&](int c) {
            if (out.matrix)
              out.matrix[r + static_cast<std::int64_t>(n) * c] = 1;
            if (out.cube)
              out.cube[row_width * r + c] = 1;
          });
      });
    guard.finish(t, threads);
  }
  guard.rethrow();
}

void fill_sparse_onehot(const SparsePlan &plan, const SparseOutput &out, RegionFailure &guard,
                        int requested) {
  const int n = static_cast<int>(plan.texts->size());
  const int columns = plan.length * plan.codes.features;
  // A block needs enough sequences to be worth a thread; small calls run on one.
  const int team = team_for(requested, n, block_chunk);
  // Each block's count and then offset in every column; both stay below the non-zeros.
  std::vector<int> offsets = memory_context(
      [&] {
        return "sparse_onehot ran out of memory while counting the non-zeros of " +
               std::to_string(columns) + " columns on " + std::to_string(team) + " threads.";
      },
      [&] { return std::vector<int>(static_cast<std::size_t>(team) * columns, 0); });
  const std::int64_t block_work = static_cast<std::int64_t>(block_chunk) * plan.length;
#pragma omp parallel num_threads(team)
  {
    // One block of sequences per thread of the team that really runs.
    const int b = thread_number();
    const int blocks = team_count();
    const int from = static_cast<int>(static_cast<std::int64_t>(n) * b / blocks);
    const int to = static_cast<int>(static_cast<std::int64_t>(n) * (b + 1) / blocks);
    int *count = offsets.data() + static_cast<std::size_t>(b) * columns;
    for (int s = from; s < to; s += block_chunk)
      guard.attempt(b, block_work, [&] {
        for (int r = s, end = std::min(to, s + block_chunk); r < end; ++r)
          for_each_column(plan, r, [&](int c) { ++count[c]; });
      });
#pragma omp barrier
#pragma omp single
    guard.attempt([&] {
      int total = 0;
      for (int c = 0; c < columns; ++c) {
        out.column_start[c] = total;
        for (int k = 0; k < blocks; ++k) {
          int &slot = offsets[static_cast<std::size_t>(k) * columns + c];
          const int here = slot;
          slot = total;
          total += here;
        }
      }
      out.column_start[columns] = total;
    });
    for (int s = from; s < to; s += block_chunk)
      guard.attempt(b, block_work, [&] {
        for (int r = s, end = std::min(to, s + block_chunk); r < end; ++r)
          for_each_column(plan, r, [&](int c) {
            const int at = count[c]++;
            out.rows[at] = r;
            out.values[at] = 1.0;
          });
      });
    guard.finish(b, blocks);
  }
  guard.rethrow();
}
