// The table reader's routines for R: the header of a file, and chosen columns as character
// vectors. The reading runs on the reader's team (see input_reading.h); R's thread alone polls
// for Ctrl-C between blocks and hands the columns to R as vectors that make their strings on
// access (r_text_column.cpp), so no worker touches R.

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

namespace {

void refuse_nul(const TextColumn &column, const std::string &path) {
  // An empty column may have no storage at all, which memchr may not be given.
  if (column.bytes.empty())
    return;
  const void *nul = std::memchr(column.bytes.data(), '\0', column.bytes.size());
  if (nul) {
    const std::int64_t at = static_cast<const char *>(nul) - column.bytes.data();
    const std::size_t row =
        std::upper_bound(column.offsets.begin(), column.offsets.end(), at) - column.offsets.begin();
    throw std::runtime_error("Column `" + column.name + "` of " + path + " has a NUL byte in row " +
                             std::to_string(row) + "; R strings cannot hold one.");
  }
}

std::string build_failure(const TextColumn &column, const std::string &path) {
  return "The table reader could not build its result of " + std::to_string(column.size()) +
         " strings (column `" + column.name + "` of " + path + ")";
}

} // namespace

SEXP character_column(TextColumn &&column, const std::string &path) {
  refuse_nul(column, path);
  const std::string what = build_failure(column, path);
  return text_column_vector(store_texts(std::move(column)), what);
}

SEXP character_column(const TextColumn &column, const std::string &path) {
  refuse_nul(column, path);
  return text_column_vector(store_texts(column), build_failure(column, path));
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
    out[c] = character_column(std::move(table.columns[c]), path); // R's vector takes the buffer
  }
  out.attr("names") = Rcpp::wrap(names);
  return out;
}
