// The table reader's routines for R: the header of a file, and chosen columns as character
// vectors. The reading runs on the reader's team (see input_reading.h); R's thread alone polls
// for Ctrl-C between blocks and builds the R strings after the reading, so no worker touches R.

#include "input_reading.h"
#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check_r(void *) { R_CheckUserInterrupt(); }

} // namespace

void stop_on_interrupt() {
  if (!R_ToplevelExec(check_r, nullptr))
    throw Rcpp::internal::InterruptedException();
}

SEXP character_column(const TextColumn &column, const std::string &path) {
  const std::size_t n = column.size();
  const void *nul = std::memchr(column.bytes.data(), '\0', column.bytes.size());
  if (nul) {
    const std::int64_t at = static_cast<const char *>(nul) - column.bytes.data();
    const std::size_t row =
        std::upper_bound(column.offsets.begin(), column.offsets.end(), at) - column.offsets.begin();
    throw std::runtime_error("Column `" + column.name + "` of " + path + " has a NUL byte in row " +
                             std::to_string(row) + "; R strings cannot hold one.");
  }
  // R's long jump on an allocation failure becomes an exception here, so the caller's native
  // columns are released as it unwinds.
  auto build = [&]() -> SEXP {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                     Rf_mkCharLenCE(column.text(i), column.length(i), CE_NATIVE));
    UNPROTECT(1);
    return out;
  };
  return build_r_object("The table reader could not build its result of " + std::to_string(n) +
                            " strings (column `" + column.name + "` of " + path + ")",
                        build);
}

// [[Rcpp::export]]
Rcpp::CharacterVector read_tsv_header_cpp(std::string path) {
  return Rcpp::wrap(read_tsv_header(path, stop_on_interrupt));
}

// [[Rcpp::export]]
Rcpp::List read_tsv_columns_cpp(std::string path, std::vector<std::string> names, int threads,
                                double block_bytes) {
  const std::size_t block =
      block_bytes >= 1 ? static_cast<std::size_t>(block_bytes) : default_block_bytes;
  // The reader's team is bounded as every region's is, though not by the work, unknown here.
  TsvColumns table =
      read_tsv_columns(path, names, threads, block, memory_limit_option(), stop_on_interrupt);
  Rcpp::List out(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    out[c] = character_column(table.columns[c], path);
    table.columns[c] = TextColumn(); // each column's buffer goes as soon as R holds its copy
  }
  out.attr("names") = Rcpp::wrap(names);
  return out;
}
