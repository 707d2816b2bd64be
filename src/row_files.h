// The rows of a search written as a tab-separated file (plain or gzip-compressed) with a header:
// integer columns written as numbers (NA as "NA"), the others as the texts R made of them, with
// no quoting, as paste() joins them. On the calling thread only; plain C++, no R type.
#pragma once

#include "text_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

// One column of the rows: integers (`na` marks the missing value) or texts, `rows` long.
struct RowColumn {
  const int *integers = nullptr;
  int na = 0;
  TextsView texts;
};

// Writes the header `names` and `rows` lines of `columns` to `path`, gzip-compressed (one
// member, level 1: several times faster than level 6, for files about a sixth
// larger) with `gzip`, and gives the bytes of text written (before compression).
// Throws std::runtime_error with the system's reason when the file cannot be opened or a write
// or the close fails.
std::int64_t write_row_file(const std::string &path, const std::vector<std::string> &names,
                            const std::vector<RowColumn> &columns, std::size_t rows, bool gzip);
