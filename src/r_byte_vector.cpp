// Raw vectors whose bytes live outside R's heap: an ALTREP class over a buffer held by an
// external pointer, freed with the last vector that uses it. R's collector counts only the small
// vector itself, so making the packed parts of a sharded search (hundreds of MB) starts no
// collection that would walk every string of the input. Saved or sent to another process, one is
// written as a plain raw vector. Made and read on R's thread; a team may fill the bytes between
// the making and the first read.
#include "r_boundary.h"

#include <R_ext/Altrep.h>
#include <Rcpp.h>

#include <memory>

namespace {

R_altrep_class_t byte_vector_class;

using Bytes = FillVector<char>;

Bytes &bytes_of(SEXP x) { return *static_cast<Bytes *>(R_ExternalPtrAddr(R_altrep_data1(x))); }

void release_bytes(SEXP pointer) {
  delete static_cast<Bytes *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

R_xlen_t bytes_length(SEXP x) { return static_cast<R_xlen_t>(bytes_of(x).size()); }

void *bytes_dataptr(SEXP x, Rboolean) { return bytes_of(x).data(); }

const void *bytes_dataptr_or_null(SEXP x) { return bytes_of(x).data(); }

Rboolean bytes_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" Quorvel byte vector: %.0f bytes outside R's heap\n",
          static_cast<double>(bytes_of(x).size()));
  return TRUE;
}

} // namespace

// [[Rcpp::init]]
void register_byte_vector_class(DllInfo *dll) {
  byte_vector_class = R_make_altraw_class("byte_vector", "Quorvel", dll);
  R_set_altrep_Length_method(byte_vector_class, bytes_length);
  R_set_altrep_Inspect_method(byte_vector_class, bytes_inspect);
  R_set_altvec_Dataptr_method(byte_vector_class, bytes_dataptr);
  R_set_altvec_Dataptr_or_null_method(byte_vector_class, bytes_dataptr_or_null);
}

SEXP byte_vector(std::unique_ptr<FillVector<char>> &bytes) {
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, release_bytes, TRUE);
  // The pointer owns the bytes from here on; until here a jump leaves them to the caller.
  R_SetExternalPtrAddr(pointer, bytes.release());
  SEXP out = R_new_altrep(byte_vector_class, pointer, R_NilValue);
  UNPROTECT(1);
  return out;
}
