// R's strings copied once into a text column (r_text_column.cpp) for a search sharded over
// other processes: its residue check, its planner and the packing of its shards' texts then
// read the bytes natively, on every core, instead of each copying R's strings again; R makes
// a string of the column only where it reads one.
#include "r_boundary.h"

#include <Rcpp.h>

#include <utility>

// [[Rcpp::export]]
SEXP text_column_cpp(SEXP x) {
  if (TYPEOF(x) != STRSXP)
    Rcpp::stop("The texts of a text column must be a character vector.");
  TextColumn column;
  static_cast<TextBuffer &>(column) = copy_texts(x);
  column.name = "sequence";
  return character_column(std::move(column), "a character vector");
}
