// The keys a sharded search is planned from, for a character vector: the byte length of every
// text, the position of its first copy and, given an alphabet, the texts holding other bytes
// (text_parts.h). A text column of the reader is read from its store, so planning a search of a
// file's column makes no R string. The keys run on the team the policy gives `nthreads`
// (text_parts.h), touching no R object; the result is built on R's thread after the region.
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
  const TextKeys keys =
      text_keys(texts, alphabet != R_NilValue ? &allowed : nullptr, identities, nthreads);
  auto build = [&]() -> SEXP {
    const char *names[] = {"lengths", "first", "outside", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const std::vector<int> *parts[] = {&keys.lengths, &keys.first, &keys.outside};
    for (int k = 0; k < 3; ++k) {
      SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(parts[k]->size()));
      SET_VECTOR_ELT(out, k, v);
      if (!parts[k]->empty())
        std::memcpy(INTEGER(v), parts[k]->data(), parts[k]->size() * sizeof(int));
    }
    UNPROTECT(1);
    return out;
  };
  return build_r_object("The keys of " + std::to_string(texts.count) + " texts", build);
}
