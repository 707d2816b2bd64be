// R's strings copied once, as UTF-8, into a text column (r_text_column.cpp) for a search sharded
// over other processes: its residue check, its planner and the packing of its shards' texts then
// read the bytes natively, on every core, instead of each copying R's strings again; R makes a
// string of the column only where it reads one. Called in a UTF-8 locale, where native strings
// are UTF-8 already: only strings marked latin1 are translated, as enc2utf8() would.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstring>
#include <utility>

// [[Rcpp::export]]
SEXP text_column_cpp(SEXP x) {
  if (TYPEOF(x) != STRSXP)
    Rcpp::stop("The texts of a text column must be a character vector.");
  const R_xlen_t n = Rf_xlength(x);
  const SEXP *elements = STRING_PTR_RO(x);
  TextColumn column;
  column.offsets.reserve(static_cast<std::size_t>(n) + 1);
  column.bytes.reserve(static_cast<std::size_t>(n) * 16);
  // The elements are scattered over R's heap; fetching a few ahead keeps the copy from waiting
  // on memory once per element.
  constexpr R_xlen_t ahead = 16;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n)
      __builtin_prefetch(elements[i + ahead]);
    SEXP el = elements[i];
    if (Rf_getCharCE(el) == CE_LATIN1) {
      const void *vmax = vmaxget();
      const char *utf8 = Rf_translateCharUTF8(el);
      column.append(utf8, std::strlen(utf8));
      vmaxset(vmax);
    } else {
      column.append(R_CHAR(el), static_cast<std::size_t>(LENGTH(el)));
    }
  }
  column.name = "sequence";
  return character_column(std::move(column), "a character vector");
}
