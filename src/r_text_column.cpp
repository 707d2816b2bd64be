// Character vectors whose strings R makes only when it reads them: an ALTREP class over the
// texts of a column (StoredTexts, text_column.h) held by an external pointer, so R's garbage
// collector frees them with the last vector that uses them. A string is made once, on first
// access, and kept: per row, or per distinct text for a column that stores each text once.
// Anything that needs the whole vector in memory (a pointer to its strings, a change to one
// of them) makes every string first; from then on the vector is an ordinary one. Saved with
// saveRDS() or sent to another process, it is written as a plain character vector. On R's
// thread only, as the R API is. The engine's routines read a column's texts straight from its
// store while R has not taken the whole vector over (text_column_store()).
#include "r_boundary.h"

#include <R_ext/Altrep.h>
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

R_altrep_class_t text_column_class;

// The vector's second datum, made on the first access: the strings made so far, per row and
// per distinct text, and whether every row's string is made (then `rows` is the vector).
enum StateSlot { made_rows = 0, made_texts = 1, complete = 2 };

const StoredTexts &stored(SEXP x) {
  return *static_cast<const StoredTexts *>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

void release_texts(SEXP pointer) {
  delete static_cast<StoredTexts *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

SEXP state_of(SEXP x) {
  SEXP state = R_altrep_data2(x);
  if (state != R_NilValue)
    return state;
  const StoredTexts &texts = stored(x);
  state = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP flag = Rf_allocVector(INTSXP, 1); // never Rf_ScalarLogical(), R's shared FALSE
  INTEGER(flag)[0] = 0;
  SET_VECTOR_ELT(state, complete, flag);
  if (texts.indexed())
    SET_VECTOR_ELT(state, made_texts,
                   Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.texts.size())));
  else
    SET_VECTOR_ELT(state, made_rows, Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
  R_set_altrep_data2(x, state);
  UNPROTECT(1);
  return state;
}

bool is_complete(SEXP x) {
  SEXP state = R_altrep_data2(x);
  return state != R_NilValue && INTEGER(VECTOR_ELT(state, complete))[0] == 1;
}

// Text k of the buffer as a string kept in `made` at k. A slot still holds R's empty string
// until its string is made, and the empty text's string is that one.
SEXP string_of(const StoredTexts &texts, SEXP made, std::size_t k) {
  SEXP string = STRING_ELT(made, static_cast<R_xlen_t>(k));
  const int length = texts.texts.length(k);
  if (string == R_BlankString && length > 0) {
    string = Rf_mkCharLenCE(texts.texts.text(k), length, CE_NATIVE);
    SET_STRING_ELT(made, static_cast<R_xlen_t>(k), string);
  }
  return string;
}

// Every row's string, made once; the vector is an ordinary one from then on.
SEXP all_strings(SEXP x) {
  SEXP state = state_of(x);
  if (INTEGER(VECTOR_ELT(state, complete))[0] == 1)
    return VECTOR_ELT(state, made_rows);
  const StoredTexts &texts = stored(x);
  if (texts.indexed()) {
    SEXP made = VECTOR_ELT(state, made_texts);
    for (std::size_t k = 0; k < texts.texts.size(); ++k)
      string_of(texts, made, k);
    SEXP rows = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
    for (std::size_t i = 0; i < texts.size(); ++i)
      SET_STRING_ELT(rows, static_cast<R_xlen_t>(i), STRING_ELT(made, texts.rows[i]));
    SET_VECTOR_ELT(state, made_rows, rows);
    SET_VECTOR_ELT(state, made_texts, R_NilValue);
    UNPROTECT(1);
  } else {
    SEXP rows = VECTOR_ELT(state, made_rows);
    for (std::size_t i = 0; i < texts.size(); ++i)
      string_of(texts, rows, i);
  }
  INTEGER(VECTOR_ELT(state, complete))[0] = 1;
  return VECTOR_ELT(state, made_rows);
}

R_xlen_t column_length(SEXP x) { return static_cast<R_xlen_t>(stored(x).size()); }

SEXP column_elt(SEXP x, R_xlen_t i) {
  SEXP state = state_of(x);
  if (INTEGER(VECTOR_ELT(state, complete))[0] == 1)
    return STRING_ELT(VECTOR_ELT(state, made_rows), i);
  const StoredTexts &texts = stored(x);
  if (texts.indexed())
    return string_of(texts, VECTOR_ELT(state, made_texts),
                     static_cast<std::size_t>(texts.rows[static_cast<std::size_t>(i)]));
  return string_of(texts, VECTOR_ELT(state, made_rows), static_cast<std::size_t>(i));
}

void column_set_elt(SEXP x, R_xlen_t i, SEXP value) { SET_STRING_ELT(all_strings(x), i, value); }

void *column_dataptr(SEXP x, Rboolean) { return const_cast<SEXP *>(STRING_PTR_RO(all_strings(x))); }

const void *column_dataptr_or_null(SEXP x) {
  return is_complete(x) ? STRING_PTR_RO(VECTOR_ELT(R_altrep_data2(x), made_rows)) : nullptr;
}

// Until R changes a string, none is NA: the reader never makes one.
int column_no_na(SEXP x) { return is_complete(x) ? 0 : 1; }

// The copy shares the texts and starts with the strings made so far.
SEXP column_duplicate(SEXP x, Rboolean) {
  SEXP state = R_altrep_data2(x);
  SEXP copy = PROTECT(state == R_NilValue ? R_NilValue : Rf_duplicate(state));
  SEXP out = R_new_altrep(text_column_class, R_altrep_data1(x), copy);
  UNPROTECT(1);
  return out;
}

Rboolean column_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  const StoredTexts &texts = stored(x);
  Rprintf(" Quorvel text column: %.0f rows, %.0f texts stored%s, %s\n",
          static_cast<double>(texts.size()), static_cast<double>(texts.texts.size()),
          texts.indexed() ? " once each" : "",
          is_complete(x) ? "every string made" : "strings made on access");
  return TRUE;
}

} // namespace

// [[Rcpp::init]]
void register_text_column_class(DllInfo *dll) {
  text_column_class = R_make_altstring_class("text_column", "Quorvel", dll);
  R_set_altrep_Length_method(text_column_class, column_length);
  R_set_altrep_Inspect_method(text_column_class, column_inspect);
  R_set_altrep_Duplicate_method(text_column_class, column_duplicate);
  R_set_altvec_Dataptr_method(text_column_class, column_dataptr);
  R_set_altvec_Dataptr_or_null_method(text_column_class, column_dataptr_or_null);
  R_set_altstring_Elt_method(text_column_class, column_elt);
  R_set_altstring_Set_elt_method(text_column_class, column_set_elt);
  R_set_altstring_No_NA_method(text_column_class, column_no_na);
}

const StoredTexts *text_column_store(SEXP x) {
  if (TYPEOF(x) != STRSXP || !ALTREP(x) || !R_altrep_inherits(x, text_column_class) ||
      is_complete(x))
    return nullptr;
  return &stored(x);
}

double text_column_made(SEXP x) {
  if (TYPEOF(x) != STRSXP || !ALTREP(x) || !R_altrep_inherits(x, text_column_class))
    return -1;
  SEXP state = R_altrep_data2(x);
  if (state == R_NilValue)
    return 0;
  if (is_complete(x))
    return static_cast<double>(XLENGTH(x));
  const StoredTexts &texts = stored(x);
  SEXP made = VECTOR_ELT(state, texts.indexed() ? made_texts : made_rows);
  double count = 0;
  for (R_xlen_t k = 0; k < XLENGTH(made); ++k)
    count += STRING_ELT(made, k) != R_BlankString;
  return count;
}

SEXP text_column_vector(StoredTexts &&texts, const std::string &what) {
  StoredTexts *held = new StoredTexts(std::move(texts));
  bool held_by_r = false;
  auto build = [&]() -> SEXP {
    SEXP pointer = PROTECT(R_MakeExternalPtr(held, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, release_texts, TRUE);
    held_by_r = true;
    SEXP out = R_new_altrep(text_column_class, pointer, R_NilValue);
    UNPROTECT(1);
    return out;
  };
  try {
    return build_r_object(what, build);
  } catch (...) {
    if (!held_by_r)
      delete held;
    throw;
  }
}
