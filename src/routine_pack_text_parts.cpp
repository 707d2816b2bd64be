// Texts packed for the workers of a sharded search: for each vector of positions, the bytes of
// the part write_text_part() would write with the one column "sequence", as a raw vector that a
// future sends whole. The texts are read from a text column's store, or copied once from R's
// strings; the parts are sized and then filled on a team (text_parts.h), in buffers outside R's
// heap that become raw vectors on R's thread once filled (r_byte_vector.cpp). Positions are
// checked.
#include "r_boundary.h"

#include <Rcpp.h>

#include <memory>
#include <string>
#include <vector>

// `positions` is a list of integer vectors of 1-based positions of `x`.
// [[Rcpp::export]]
SEXP pack_text_parts_cpp(SEXP x, Rcpp::List positions, int nthreads) {
  TextBuffer copy;
  const TextsView texts = read_texts(x, copy);
  std::vector<PositionsView> parts(static_cast<std::size_t>(positions.size()));
  for (R_xlen_t p = 0; p < positions.size(); ++p) {
    SEXP v = positions[p];
    if (TYPEOF(v) != INTSXP)
      Rcpp::stop("The positions of a packed part must be integers.");
    parts[static_cast<std::size_t>(p)] = {INTEGER(v), static_cast<std::size_t>(Rf_xlength(v))};
  }
  const PackLayout layout = pack_layout(texts, parts, nthreads);
  // The bytes live outside R's heap, so that making them starts no collection of R's.
  std::vector<std::unique_ptr<FillVector<char>>> bytes(parts.size());
  std::vector<char *> out(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    bytes[p] =
        std::make_unique<FillVector<char>>(static_cast<std::size_t>(layout.starts[p].back()));
    out[p] = bytes[p]->data();
  }
  pack_parts(texts, parts, layout, out, nthreads);
  auto build = [&]() -> SEXP {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(parts.size())));
    for (std::size_t p = 0; p < parts.size(); ++p)
      SET_VECTOR_ELT(list, static_cast<R_xlen_t>(p), byte_vector(bytes[p]));
    UNPROTECT(1);
    return list;
  };
  return build_r_object("The packed texts of " + std::to_string(parts.size()) + " parts", build);
}
