// The texts of a band that reads lengths it does not own, split for its two searches: the texts
// of its owned lengths and its partners, each a text column with its positions, taken from a
// packed part (a worker's texts as a future brought them, or as the caller left them in a file
// for a worker on its machine) without ever holding its texts whole, or copied from a character
// vector (a text column's store, or R's strings copied once on R's thread) on a team
// (text_parts.h). Every text owned, a character vector comes back as itself.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

SEXP positions_vector(const std::vector<int> &at) {
  SEXP v =
      build_r_object("The positions of " + std::to_string(at.size()) + " sequences", [&]() -> SEXP {
        return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(at.size()));
      });
  if (!at.empty())
    std::memcpy(INTEGER(v), at.data(), at.size() * sizeof(int));
  return v;
}

SEXP texts_column(TextBuffer &&texts) {
  TextColumn column;
  static_cast<TextBuffer &>(column) = std::move(texts);
  column.name = "sequence";
  return character_column(std::move(column), "a band's texts");
}

// The band as R reads it: list(owned, partners, owned_at, partner_at), with owned_at NULL when
// every text is owned (partners then empty, `owned` every text in order); `owned` is `x` itself
// when `x` is a character vector whose every text is owned.
SEXP band_list(BandTexts &&band, bool whole, SEXP x) {
  Rcpp::RObject owned_texts = whole && x != R_NilValue ? x : texts_column(std::move(band.owned));
  Rcpp::RObject partners = texts_column(std::move(band.partners));
  Rcpp::RObject owned_at = whole ? R_NilValue : positions_vector(band.owned_at);
  Rcpp::RObject partner_at = positions_vector(band.partner_at);
  return build_r_object("A band's texts", [&]() -> SEXP {
    const char *names[] = {"owned", "partners", "owned_at", "partner_at", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, owned_texts);
    SET_VECTOR_ELT(out, 1, partners);
    SET_VECTOR_ELT(out, 2, owned_at);
    SET_VECTOR_ELT(out, 3, partner_at);
    UNPROTECT(1);
    return out;
  });
}

} // namespace

// `x` is a packed part (a raw vector) or a character vector; `wanted` flags the owned lengths,
// entry k for length k - 1. The result is band_list()'s.
// [[Rcpp::export]]
SEXP split_band_texts_cpp(SEXP x, Rcpp::LogicalVector wanted, int nthreads) {
  const std::vector<char> owned = length_flags(wanted);
  BandTexts band;
  bool whole = false;
  if (TYPEOF(x) == RAWSXP) {
    band = unpack_band(reinterpret_cast<const char *>(RAW(x)), static_cast<std::size_t>(XLENGTH(x)),
                       owned);
    whole = band.partner_at.empty();
  } else if (TYPEOF(x) == STRSXP) {
    TextBuffer copy;
    const TextsView texts = read_texts(x, copy);
    whole = true;
    for (std::size_t i = 0; i < texts.count && whole; ++i) {
      const std::size_t length = static_cast<std::size_t>(texts.length(i));
      whole = length < owned.size() && owned[length] != 0;
    }
    if (!whole)
      band = split_band(texts, owned, nthreads);
  } else {
    Rcpp::stop("The texts of a band must be a packed part or a character vector.");
  }
  return band_list(std::move(band), whole, TYPEOF(x) == STRSXP ? x : R_NilValue);
}

// The band of a packed part that a caller on this machine wrote to the file `path`
// (spill_text_parts_cpp()), its blocks at the byte offsets `starts`, read on the team the policy
// gives `nthreads`; `wanted` as above, NULL when every text is owned. The result is
// band_list()'s. The R caller has checked the file's size.
// [[Rcpp::export]]
SEXP read_band_file_cpp(std::string path, std::vector<double> starts, SEXP wanted, int nthreads) {
  const std::vector<char> owned =
      wanted == R_NilValue ? std::vector<char>() : length_flags(Rcpp::LogicalVector(wanted));
  const std::vector<std::int64_t> at(starts.begin(), starts.end());
  BandTexts band = read_band_file(path, at, wanted == R_NilValue ? nullptr : &owned, nthreads);
  const bool whole = band.partner_at.empty();
  return band_list(std::move(band), whole, R_NilValue);
}
