// The boundary between the routines and R, on R's thread only: copying R strings into a
// TextBuffer and file columns back into R strings, reading a substitution matrix, making R
// results so that R's long jump on an allocation failure never skips a native destructor, option
// reads, RegionGuard (a region failure, region_failure.h, whose thread 0 asks R about Ctrl-C)
// and the search's progress bar. The one header of the package that pairs Rcpp with the core
// headers; stage files never include it.
#pragma once

#include "edge_pair_check.h"
#include "edge_search.h"
#include "input_reading.h"
#include "memory_budget.h"
#include "motif_counting.h"
#include "receptor_distances.h"
#include "region_failure.h"
#include "team_policy.h"
#include "text_buffer.h"
#include "text_column.h"
#include "text_parts.h"

#include <Rcpp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// The texts of a character vector, byte for byte; an NA element reads as the two bytes "NA".
// A text column of the reader (text_column_vector()) is copied from its store, making no string.
// With `as_utf8` (in a UTF-8 locale, whose native strings are UTF-8), a string marked latin1 is
// translated, as enc2utf8() would.
TextBuffer copy_texts(SEXP strings, bool as_utf8 = false);

// The texts of a character vector as the engine reads them: a view straight into the store of
// a text column whose texts are kept one per row, or a view of `copy`, filled by copy_texts().
// No R string is made for a text column either way. The view lives as long as `strings` (and
// `copy`) do.
TextsView read_texts(SEXP strings, TextBuffer &copy);

// A raw vector over `bytes`, held outside R's heap (r_byte_vector.cpp), which it takes over once
// R has made it (until then a jump out of R leaves them to the caller); the caller, or a team
// it starts, may fill them through a pointer taken before, until R first reads them. Called
// inside build_r_object().
SEXP byte_vector(std::unique_ptr<FillVector<char>> &bytes);

// The store of a text column of the reader, or null for any other vector and for a column R
// has taken over whole (every string made, and perhaps changed): its strings must then be read
// (r_text_column.cpp).
const StoredTexts *text_column_store(SEXP x);

// How many strings R has made of a text column (per row, or per distinct text for a column
// that stores each text once; empty texts need none), or -1 for any other vector.
double text_column_made(SEXP x);

// The R option Quorvel.memory_limit in bytes, or the largest int64 when it is unset or not a
// positive number (the R functions check it for their users).
std::int64_t memory_limit_option();

// Throws Rcpp's interrupt exception when the user has pressed Ctrl-C (the table reader's check
// between blocks; routine_read_tsv.cpp).
void stop_on_interrupt();

// The column's values as a character vector whose strings are made when R reads them
// (text_column_vector()), each distinct text of a column that repeats few stored once; a NUL
// byte, which R strings cannot hold, is an error naming the column, the file and the row. The
// second form takes the column's buffer over (routine_read_tsv.cpp).
SEXP character_column(const TextColumn &column, const std::string &path);
SEXP character_column(TextColumn &&column, const std::string &path);

// A character vector of `texts` whose strings R makes on first access, one by one, and keeps
// (r_text_column.cpp); `what` starts the message of an allocation failure.
SEXP text_column_vector(StoredTexts &&texts, const std::string &what);

// The list of motifs and frequencies of an ungrouped count, sorted by the motif's bytes; a text
// ends at its first NUL, so a NUL mask byte cuts the motif short. `name` starts the messages
// (a count past R's integers, R's memory running out) (routine_calculate_motif.cpp).
SEXP motif_frequency_list(const MotifCounts &counts, const std::string &name);

// Clusters as list(membership, sizes), 1-based, made through build_r_object with `what` naming
// the call in its allocation error.
SEXP membership_list(const std::vector<int> &membership, const std::vector<int> &sizes,
                     const std::string &what);

// The scores of a metric that reads a substitution matrix: the given numeric matrix, whose row
// names name the residues, or the default table; R errors name `subst_matrix` (score_matrix.cpp).
ScoreTable read_scores(const Rcpp::Nullable<Rcpp::NumericMatrix> &subst_matrix, int gap_open,
                       int gap_extend);

// The options of TCRdist, checked and complete in R; the defaults when NULL.
TcrdistSettings read_tcrdist(const Rcpp::Nullable<Rcpp::List> &options);

namespace r_detail {

struct BuildFailure {
  bool failed = false;
  char message[512] = {0};
};

template <class F> struct BuildCall {
  F *build;
  BuildFailure *failure;
};

template <class F> SEXP call_build(void *build) { return (*static_cast<F *>(build))(); }

inline SEXP keep_message(SEXP condition, void *data) {
  BuildFailure *failure = static_cast<BuildFailure *>(data);
  failure->failed = true;
  const char *text = "R could not allocate the memory";
  if (TYPEOF(condition) == VECSXP && Rf_xlength(condition) > 0) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && Rf_xlength(message) > 0)
      text = R_CHAR(STRING_ELT(message, 0));
  }
  std::snprintf(failure->message, sizeof failure->message, "%s", text);
  return R_NilValue;
}

template <class F> SEXP try_build(void *data) {
  BuildCall<F> *call = static_cast<BuildCall<F> *>(data);
  return R_tryCatchError(&call_build<F>, call->build, &keep_message, call->failure);
}

} // namespace r_detail

// Makes an R object through `build`, which calls R's API alone and owns nothing with a
// destructor (raw SEXPs under PROTECT), so that no native object is skipped when R leaves it
// by a long jump. An R error inside (R's memory exhausted) becomes a C++ exception whose message
// starts with `what`; any other jump (an interrupt) goes on once the caller's frames have
// unwound. The result is unprotected: the caller keeps it before the next allocation.
template <class F> SEXP build_r_object(const std::string &what, F &&build) {
  using Build = std::remove_reference_t<F>;
  r_detail::BuildFailure failure;
  r_detail::BuildCall<Build> call{&build, &failure};
  SEXP out = Rcpp::unwindProtect(&r_detail::try_build<Build>, &call);
  if (failure.failed)
    throw std::runtime_error(what + ": " + failure.message);
  return out;
}

// Byte lengths flagged in R's `wanted` (TRUE for each length flagged, entry k for length k - 1)
// as the flags of text_parts.h, nonzero for a flagged length.
inline std::vector<char> length_flags(const Rcpp::LogicalVector &wanted) {
  std::vector<char> flags(static_cast<std::size_t>(wanted.size()));
  for (R_xlen_t k = 0; k < wanted.size(); ++k)
    flags[static_cast<std::size_t>(k)] = wanted[k] == TRUE;
  return flags;
}

// The positions of a band of lengths as the shard planner's routines give them: `wanted` as
// length_flags() reads it, and `find(flags, room)`, which calls length_positions() with them,
// writing the positions straight into an R integer vector made on R's thread when their count
// is known.
template <class Find> SEXP band_positions(const Rcpp::LogicalVector &wanted, Find &&find) {
  const std::vector<char> flags = length_flags(wanted);
  Rcpp::RObject out;
  auto room = [&](std::size_t count) -> int * {
    out = build_r_object("The positions of " + std::to_string(count) + " sequences", [&]() -> SEXP {
      return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(count));
    });
    return INTEGER(out);
  };
  find(flags, room);
  return out;
}

// Names the three columns of list `out` and, with `data_frame`, makes it a data frame of
// `nrow` rows (compact row names). Calls R's API: inside a build_r_object build only.
inline void name_edge_columns(SEXP out, const char *const (&names)[3], R_xlen_t nrow,
                              bool data_frame) {
  SEXP column_names = PROTECT(Rf_allocVector(STRSXP, 3));
  for (int c = 0; c < 3; ++c)
    SET_STRING_ELT(column_names, c, Rf_mkChar(names[c]));
  Rf_setAttrib(out, R_NamesSymbol, column_names);
  UNPROTECT(1);
  if (!data_frame)
    return;
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, nrow > 0 ? 2 : 0));
  if (nrow > 0) {
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -static_cast<int>(nrow);
  }
  Rf_setAttrib(out, R_RowNamesSymbol, row_names);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
  UNPROTECT(1);
}

// The three columns of an edge list (two integer position columns and the distance) under
// `names`, as a data frame or as a plain list, made through build_r_object: `fill(from, to,
// distance)` writes the `rows` rows and calls no R. `what` starts the message of an allocation
// failure. The caller has checked that `rows` fits an R vector.
template <class F>
SEXP edge_columns(const std::string &what, std::size_t rows, const char *const (&names)[3],
                  bool data_frame, F &&fill) {
  const R_xlen_t nrow = static_cast<R_xlen_t>(rows);
  auto build = [&]() -> SEXP {
    SEXP from = PROTECT(Rf_allocVector(INTSXP, nrow));
    SEXP to = PROTECT(Rf_allocVector(INTSXP, nrow));
    SEXP distance = PROTECT(Rf_allocVector(REALSXP, nrow));
    fill(INTEGER(from), INTEGER(to), REAL(distance));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, from);
    SET_VECTOR_ELT(out, 1, to);
    SET_VECTOR_ELT(out, 2, distance);
    name_edge_columns(out, names, nrow, data_frame);
    UNPROTECT(4);
    return out;
  };
  return build_r_object(what, build);
}

class RegionGuard final : public RegionFailure {
private:
  static void check_r(void *) { R_CheckUserInterrupt(); }

  bool host_continues() override { return R_ToplevelExec(check_r, nullptr) != FALSE; }

  [[noreturn]] void raise_interrupt() const override {
    throw Rcpp::internal::InterruptedException();
  }
};

// The progress bar of a long search, through the cli package's C interface (search_progress.cpp).
// It is created, drawn and closed on R's thread only, in ways that never let R jump across C++
// frames; the workers only add to the atomic counter it hands to the search region. cli shows
// the bar once the call has run for its show_after time (2 s by default) and redraws it at its
// own pace.
class SearchProgressBar {
public:
  // No bar at all unless `enabled`; `total` is the number of entries the region will search.
  SearchProgressBar(bool enabled, double total);
  // Closes the bar after a search that finished; may raise R's condition as an exception.
  void done();
  // Closes a bar left open by a failure, quietly.
  ~SearchProgressBar();
  SearchProgressBar(const SearchProgressBar &) = delete;
  SearchProgressBar &operator=(const SearchProgressBar &) = delete;

  // What the search region reports to; null without a bar.
  SearchProgress *counter() { return bar_ == R_NilValue ? nullptr : &progress_; }

private:
  static bool draw(void *self);

  SearchProgress progress_;
  SEXP bar_ = R_NilValue;
};
