// The R side of the core's hooks: the option that bounds teams by their work, and the texts of
// an R character vector as a TextBuffer or a view (from a text column's store when it is one).
// On R's thread only.

#include "r_boundary.h"

#include <cstring>
#include <limits>

bool team_by_work() {
  SEXP option = Rf_GetOption1(Rf_install("Quorvel.team_by_work"));
  return !(TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 && LOGICAL(option)[0] == FALSE);
}

std::int64_t memory_limit_option() {
  SEXP option = Rf_GetOption1(Rf_install("Quorvel.memory_limit"));
  if ((TYPEOF(option) == REALSXP || TYPEOF(option) == INTSXP) && XLENGTH(option) == 1) {
    const double value = Rf_asReal(option);
    if (value > 0 && value < 9e18)
      return static_cast<std::int64_t>(value);
  }
  return std::numeric_limits<std::int64_t>::max();
}

TextBuffer copy_texts(SEXP strings, bool as_utf8) {
  if (const StoredTexts *stored = text_column_store(strings)) {
    if (!stored->indexed())
      return stored->texts;
    TextBuffer out;
    out.offsets.reserve(stored->size() + 1);
    for (const std::int32_t k : stored->rows)
      out.append(stored->texts.text(static_cast<std::size_t>(k)),
                 static_cast<std::size_t>(stored->texts.length(static_cast<std::size_t>(k))));
    return out;
  }
  const R_xlen_t n = Rf_xlength(strings);
  const SEXP *elements = STRING_PTR_RO(strings);
  TextBuffer out;
  out.offsets.reserve(static_cast<std::size_t>(n) + 1);
  out.bytes.reserve(static_cast<std::size_t>(n) * 16);
  // The elements are scattered over R's heap; fetching a few ahead keeps the copy from waiting
  // on memory once per element.
  constexpr R_xlen_t ahead = 16;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n)
      __builtin_prefetch(elements[i + ahead]);
    SEXP el = elements[i];
    if (as_utf8 && Rf_getCharCE(el) == CE_LATIN1) {
      const void *vmax = vmaxget();
      const char *utf8 = Rf_translateCharUTF8(el);
      out.append(utf8, std::strlen(utf8));
      vmaxset(vmax);
    } else {
      out.append(R_CHAR(el), static_cast<std::size_t>(LENGTH(el)));
    }
  }
  return out;
}

TextsView read_texts(SEXP strings, TextBuffer &copy) {
  const StoredTexts *stored = text_column_store(strings);
  if (stored && !stored->indexed())
    return TextsView::of(stored->texts);
  copy = copy_texts(strings);
  return TextsView::of(copy);
}

SEXP membership_list(const std::vector<int> &membership, const std::vector<int> &sizes,
                     const std::string &what) {
  auto build = [&]() -> SEXP {
    SEXP member = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(membership.size())));
    SEXP size = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(sizes.size())));
    if (!membership.empty())
      std::memcpy(INTEGER(member), membership.data(), membership.size() * sizeof(int));
    if (!sizes.empty())
      std::memcpy(INTEGER(size), sizes.data(), sizes.size() * sizeof(int));
    const char *names[] = {"membership", "sizes", ""};
    SEXP out = Rf_mkNamed(VECSXP, names);
    SET_VECTOR_ELT(out, 0, member);
    SET_VECTOR_ELT(out, 1, size);
    UNPROTECT(2);
    return out;
  };
  return build_r_object(what, build);
}

// The options of TCRdist, checked and complete in R.
TcrdistSettings read_tcrdist(const Rcpp::Nullable<Rcpp::List> &options) {
  TcrdistSettings out;
  if (options.isNull())
    return out;
  const Rcpp::List o(options.get());
  out.dist_weight = Rcpp::as<double>(o["dist_weight"]);
  out.gap_penalty = Rcpp::as<double>(o["gap_penalty"]);
  out.ntrim = Rcpp::as<int>(o["ntrim"]);
  out.ctrim = Rcpp::as<int>(o["ctrim"]);
  out.fixed_gappos = Rcpp::as<bool>(o["fixed_gappos"]);
  return out;
}
