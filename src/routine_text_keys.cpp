// The keys a sharded search is planned from, for a character vector: the byte length of every
// text, the position of its first copy and, given an alphabet, the texts holding other bytes
// (text_parts.h). A text column of the reader is read from its store, so planning a search of a
// file's column makes no R string. The result's vectors of lengths and first copies are made
// on R's thread first and written by the team the policy gives `nthreads` (text_parts.h)
// through pointers taken before its region, so the keys are never held twice.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstring>
#include <string>

// `alphabet` is NULL or one string of the allowed bytes; `identities` asks for the first copies.
// [[Rcpp::export]]
SEXP text_keys_cpp(SEXP x, SEXP alphabet, bool identities, int nthreads) {
  TextBuffer copy;
  const TextsView texts = read_texts(x, copy);
  std::string allowed;
  if (alphabet != R_NilValue)
    allowed = Rcpp::as<std::string>(alphabet);
  const std::string what = "The keys of " + std::to_string(texts.count) + " texts";
  const R_xlen_t n = static_cast<R_xlen_t>(texts.count);
  Rcpp::RObject out = build_r_object(what, [&]() -> SEXP {
    const char *names[] = {"lengths", "first", "outside", ""};
    SEXP keys = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(keys, 0, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(keys, 1, Rf_allocVector(INTSXP, identities ? n : 0));
    UNPROTECT(1);
    return keys;
  });
  KeysRoom room;
  room.lengths = INTEGER(VECTOR_ELT(out, 0));
  if (identities)
    room.first = INTEGER(VECTOR_ELT(out, 1));
  const std::vector<int> outside =
      text_keys(texts, alphabet != R_NilValue ? &allowed : nullptr, room, nthreads);
  SEXP v = build_r_object(what, [&]() -> SEXP {
    return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(outside.size()));
  });
  SET_VECTOR_ELT(out, 2, v);
  if (!outside.empty())
    std::memcpy(INTEGER(v), outside.data(), outside.size() * sizeof(int));
  return out;
}
