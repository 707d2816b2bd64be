// R's strings copied once, as UTF-8, into a text column (r_text_column.cpp) for a search sharded
// over other processes: its residue check, its planner and the packing of its shards' texts then
// read the bytes natively, on every core, instead of each copying R's strings again; R makes a
// string of the column only where it reads one. Called in a UTF-8 locale, where native strings
// are UTF-8 already: only strings marked latin1 are translated, as enc2utf8() would.
#include "r_boundary.h"

#include <Rcpp.h>

#include <utility>

// [[Rcpp::export]]
SEXP text_column_cpp(SEXP x) {
  if (TYPEOF(x) != STRSXP)
    Rcpp::stop("The texts of a text column must be a character vector.");
  TextColumn column;
  static_cast<TextBuffer &>(column) = copy_texts(x, true);
  column.name = "sequence";
  return character_column(std::move(column), "a character vector");
}
