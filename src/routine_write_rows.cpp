// The file of a shard's rows (or of a search written to a folder): a data frame's columns,
// integer or character, written as a tab-separated table on R's thread (row_files.h). The R
// caller hands integer columns as they are and makes every other column character first.
#include "r_boundary.h"
#include "row_files.h"

#include <Rcpp.h>

#include <string>
#include <vector>

// `columns` is a list of integer or character vectors of one length; `names` name them. Gives
// the bytes written before compression.
// [[Rcpp::export]]
double write_rows_cpp(std::string path, std::vector<std::string> names, Rcpp::List columns,
                      bool gzip) {
  const std::size_t count = static_cast<std::size_t>(columns.size());
  if (names.size() != count)
    Rcpp::stop("`names` must name every column.");
  const std::size_t rows = count ? static_cast<std::size_t>(Rf_xlength(columns[0])) : 0;
  std::vector<TextBuffer> copied(count);
  std::vector<RowColumn> parts(count);
  for (std::size_t c = 0; c < count; ++c) {
    const SEXP column = columns[static_cast<R_xlen_t>(c)];
    if (static_cast<std::size_t>(Rf_xlength(column)) != rows)
      Rcpp::stop("Every column must have as many rows as the first.");
    if (TYPEOF(column) == INTSXP) {
      parts[c].integers = INTEGER(column);
      parts[c].na = NA_INTEGER;
    } else if (TYPEOF(column) == STRSXP) {
      parts[c].texts = read_texts(column, copied[c]);
    } else {
      Rcpp::stop("Every column must be integer or character.");
    }
  }
  return static_cast<double>(write_row_file(path, names, parts, rows, gzip));
}
