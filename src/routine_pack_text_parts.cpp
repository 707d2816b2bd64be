// Texts packed for the workers of a sharded search: for each vector of positions, the bytes of
// the part write_text_part() would write with the one column "sequence", as a raw vector that a
// future sends whole, or as a file that a worker on this machine reads. The texts are read from a
// text column's store, or copied once from R's strings; the parts are sized and then filled on a
// team (text_parts.h), in buffers outside R's heap that become raw vectors on R's thread once
// filled (r_byte_vector.cpp). Positions are checked.
#include "r_boundary.h"

#include <Rcpp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using PackedParts = std::vector<std::unique_ptr<FillVector<char>>>;

// The parts of `x` at each vector of `positions`, packed on the team the policy gives
// `nthreads`, in buffers outside R's heap, so that making them starts no collection of R's.
PackedParts packed_parts(SEXP x, const Rcpp::List &positions, int nthreads,
                         PackLayout *layout_out = nullptr) {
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
  PackedParts bytes(parts.size());
  std::vector<char *> out(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    bytes[p] =
        std::make_unique<FillVector<char>>(static_cast<std::size_t>(layout.starts[p].back()));
    out[p] = bytes[p]->data();
  }
  pack_parts(texts, parts, layout, out, nthreads);
  if (layout_out)
    *layout_out = layout;
  return bytes;
}

} // namespace

// `positions` is a list of integer vectors of 1-based positions of `x`.
// [[Rcpp::export]]
SEXP pack_text_parts_cpp(SEXP x, Rcpp::List positions, int nthreads) {
  PackedParts bytes = packed_parts(x, positions, nthreads);
  auto build = [&]() -> SEXP {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(bytes.size())));
    for (std::size_t p = 0; p < bytes.size(); ++p)
      SET_VECTOR_ELT(list, static_cast<R_xlen_t>(p), byte_vector(bytes[p]));
    UNPROTECT(1);
    return list;
  };
  return build_r_object("The packed texts of " + std::to_string(bytes.size()) + " parts", build);
}

// The same parts written to the files `paths` (one per vector of positions) for workers on this
// machine, the files on the same team; for each, the byte offsets of its blocks of rows, its
// size at the end (read_band_file_cpp() reads the blocks apart).
// [[Rcpp::export]]
Rcpp::List spill_text_parts_cpp(SEXP x, Rcpp::List positions, std::vector<std::string> paths,
                                int nthreads) {
  if (paths.size() != static_cast<std::size_t>(positions.size()))
    Rcpp::stop("A packed part needs one file.");
  PackLayout layout;
  const PackedParts bytes = packed_parts(x, positions, nthreads, &layout);
  std::vector<const char *> data;
  std::vector<std::size_t> sizes;
  for (const auto &b : bytes) {
    data.push_back(b->data());
    sizes.push_back(b->size());
  }
  write_byte_files(data, sizes, paths, nthreads);
  Rcpp::List starts(static_cast<R_xlen_t>(bytes.size()));
  for (std::size_t p = 0; p < bytes.size(); ++p)
    starts[static_cast<R_xlen_t>(p)] =
        Rcpp::NumericVector(layout.starts[p].begin(), layout.starts[p].end());
  return starts;
}
