// The texts of one column of a table as R will see them, before any R string exists: either
// one text per row (`rows` empty), or the column's distinct texts once each with the number of
// each row's text in `rows`, for columns such as gene calls that repeat a few texts. Filled on
// one thread, read by any number once filled. Plain C++: no R type appears here.
#pragma once

#include "text_buffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct StoredTexts {
  TextBuffer texts;               // one text per row, or each distinct text once
  std::vector<std::int32_t> rows; // empty, or the 0-based number in `texts` of each row's text
  bool ascii = true;              // no byte of any text has its high bit set

  std::size_t size() const { return rows.empty() ? texts.size() : rows.size(); }
  bool indexed() const { return !rows.empty(); }
  // The text of row i and its length, through the index when there is one.
  std::size_t text_of(std::size_t i) const {
    return rows.empty() ? i : static_cast<std::size_t>(rows[i]);
  }
  std::size_t memory_bytes() const {
    return texts.bytes.size() + texts.offsets.size() * sizeof(std::int64_t) +
           rows.size() * sizeof(std::int32_t);
  }
};

// The texts of a column. When a sample of its first rows repeats few texts, every distinct
// text is kept once and the rows index them, unless the whole column proves to have more
// distinct texts than half its rows; the distinct texts are numbered in order of first
// appearance. Any other column (one of no row or one) is kept as it is: its buffer taken over,
// or copied.
StoredTexts store_texts(TextBuffer &&column);
StoredTexts store_texts(const TextBuffer &column);
