// A worker's texts from their packed part (pack_text_parts_cpp()): the raw vector a future
// brought, read back in memory on R's thread (text_parts.h) into a text column whose strings R
// makes only when it reads them, so that no file is written and read again on the worker.
#include "r_boundary.h"

#include <Rcpp.h>

#include <utility>

// [[Rcpp::export]]
SEXP unpack_text_part_cpp(Rcpp::RawVector part) {
  TextColumn column;
  static_cast<TextBuffer &>(column) = unpack_part(reinterpret_cast<const char *>(part.begin()),
                                                  static_cast<std::size_t>(part.size()));
  column.name = "sequence";
  return character_column(std::move(column), "a packed part");
}
