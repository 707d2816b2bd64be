// Sequence encodings: the feature each byte of an alphabet encodes as, where a text sits in a
// window of positions, and the two fills that use them: the dense encoding (each position a
// one-hot vector or a row of properties, in a cube and a flattened matrix) and the sparse one-hot
// in compressed-column form. Each fill is one OpenMP region started from R's thread; the workers
// write arrays allocated before it, the cells of each sequence by one worker, and share only the
// plan, which they read. Plain C++.
#pragma once

#include "text_buffer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class RegionFailure;

// Why an alphabet cannot be encoded: it is empty, a residue is not one byte, or a residue comes
// twice (at the first two places it stands). Empty when it can.
std::string alphabet_problem(const TextBuffer &alphabet);

// The feature each byte encodes as: residue i as i, every other byte as the padding feature,
// which is the padding symbol's own feature when the padding is a residue and one past the
// residues otherwise. `features` counts the residues and, unless it is a residue, the padding.
struct AlphabetCodes {
  std::array<int, 256> feature;
  int padding_feature;
  int features;
};

// The codes of an alphabet without a problem.
AlphabetCodes alphabet_codes(const TextBuffer &alphabet, unsigned char padding);

// Where a text sits in its window: at the end keeps its first byte at position 0 and pads after
// it, at the start keeps its last byte at the last position, at the centre splits the padding.
enum class WindowSide { end, start, centre };

// The side of the window as the R functions code it: 0 end, 1 start, 2 centre.
inline WindowSide window_side(int code) {
  return code == 1 ? WindowSide::start : code == 2 ? WindowSide::centre : WindowSide::end;
}

// Position p of the window holds byte p - left of the text when that lies inside the text. Start:
// left = length - n; centre: half of length - n, truncated toward zero, so an odd padding goes at
// the end and an odd cut comes off the end.
inline int window_left(WindowSide side, int length, int n) {
  switch (side) {
  case WindowSide::start:
    return length - n;
  case WindowSide::centre:
    return (length - n) / 2;
  default:
    return 0;
  }
}

// A text placed in a window, position p holding byte p - left: the code of each position, `code`
// of its byte inside the text and `outside` (the padding symbol's code) elsewhere.
struct PlacedText {
  const unsigned char *text;
  int n;
  int left;

  int code(const std::array<int, 256> &code, int outside, std::int64_t p) const {
    const std::int64_t at = p - left;
    return at >= 0 && at < n ? code[text[at]] : outside;
  }
};

// What the arguments of a dense encoding ask for, once checked. `properties` holds one row of
// `p_columns` values per residue, row-major.
struct EncodingRequest {
  bool onehot;
  bool mean_summary;
  unsigned char padding;
  AlphabetCodes codes;
  int p_columns = 0;
  std::vector<double> properties;
};

// Everything the workers of the dense fill read. `code` maps a byte to the row it encodes as: in
// one-hot mode the feature to mark (unknown bytes mark the padding feature), in property mode the
// row of `properties` or -1 for zeros (unknown bytes and the padding symbol). Texts sit at the end
// of their window, and a position past a text encodes as the padding symbol.
struct EncodingPlan {
  bool onehot;
  bool mean_summary;
  int n, length, features;
  std::array<int, 256> code;
  int outside;
  std::vector<double> properties;
  const TextBuffer *texts;
};

// The plan of `texts` encoded in `max_length` positions (below 1: the longest text's bytes). The
// request's properties move into the plan.
EncodingPlan plan_encoding(EncodingRequest &request, const TextBuffer &texts, int max_length);

// The arrays the dense fill writes: the cube (features x length x n), the flattened matrix
// (n x length * features, column-major) and, with the mean summary, n x features.
struct EncodingOutput {
  double *cube;
  double *flattened;
  double *summary;
};

// Writes every cell of every sequence, zeros included, on a team of up to `requested` threads
// sized by the cells; `guard` stops the region, and its failure is rethrown here.
void encode_all(const EncodingPlan &plan, const EncodingOutput &out, RegionFailure &guard,
                int requested);

// A sparse one-hot encoding: every text placed on `side` of a window of `length` positions, one
// column per position and feature (codes.features of them), exactly one non-zero per row and
// position.
struct SparsePlan {
  const TextBuffer *texts;
  AlphabetCodes codes;
  unsigned char padding;
  int length;
  WindowSide side;
};

// The slots of the compressed-column matrix: row indices and values (one per non-zero) and the
// first non-zero of each column (one more than the columns).
struct SparseOutput {
  int *rows;
  double *values;
  int *column_start;
};

// The integer arrays of a dense one-hot encoding placed as a SparsePlan says: the matrix (n x
// length * features, column-major, position-major columns) and the cube (features x length x n);
// either may be null when not asked for.
struct DenseOnehotOutput {
  int *matrix;
  int *cube;
};

// Writes every cell of the arrays asked for, zeros included: the team first clears contiguous
// slices of them, then sets the one cell of every position of its block of sequences. On a team
// of up to `requested` threads sized by the cells; `guard` stops the region, and its failure is
// rethrown here.
void fill_dense_onehot(const SparsePlan &plan, const DenseOnehotOutput &out, RegionFailure &guard,
                       int requested);

// Fills the slots, row indices ascending within each column whatever the number of threads, on a
// team of up to `requested` threads sized by the texts. The non-zeros are known to fit an int.
// `guard` stops the region, and its failure is rethrown here.
void fill_sparse_onehot(const SparsePlan &plan, const SparseOutput &out, RegionFailure &guard,
                        int requested);
