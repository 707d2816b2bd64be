// The boundary between the routines and R, on R's thread only: copying R strings into a
// TextBuffer, making R results so that R's long jump on an allocation failure never skips a
// native destructor, option reads, and RegionGuard, a region failure (region_failure.h) whose
// thread 0 asks R about Ctrl-C and may draw progress. The one header of the package that pairs
// Rcpp with the core headers; stage files never include it.
#pragma once

#include "memory_budget.h"
#include "region_failure.h"
#include "team_policy.h"
#include "text_buffer.h"

#include <Rcpp.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

// The texts of a character vector, byte for byte; an NA element reads as the two bytes "NA".
TextBuffer copy_texts(SEXP strings);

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

class RegionGuard final : public RegionFailure {
private:
  static void check_r(void *) { R_CheckUserInterrupt(); }

  bool host_continues() override { return R_ToplevelExec(check_r, nullptr) != FALSE; }

  [[noreturn]] void raise_interrupt() const override {
    throw Rcpp::internal::InterruptedException();
  }
};
