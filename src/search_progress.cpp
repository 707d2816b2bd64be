// The cli progress bar of a search: creation, drawing and closing, all on R's thread. The
// counter is written by the workers and read here; the bar object is R's and only R's thread
// touches it. cli's calls run under Rcpp::unwindProtect, so its messages reach the caller's
// handlers and an R error or interrupt inside them unwinds the C++ frames as an exception.

#include "r_boundary.h"

#include <cli/progress.h>

SearchProgressBar::SearchProgressBar(bool enabled, double total) {
  if (!enabled)
    return;
  bar_ = Rcpp::unwindProtect([&] {
    SEXP bar = PROTECT(cli_progress_bar(total, R_NilValue));
    cli_progress_set_name(bar, "Searching pairs");
    R_PreserveObject(bar);
    UNPROTECT(1);
    return bar;
  });
  progress_.draw = draw;
  progress_.data = this;
}

void SearchProgressBar::done() {
  if (bar_ == R_NilValue)
    return;
  SEXP bar = bar_;
  bar_ = R_NilValue;
  struct Release {
    SEXP bar;
    ~Release() { R_ReleaseObject(bar); }
  } release{bar};
  Rcpp::unwindProtect([&] {
    cli_progress_done(bar);
    return R_NilValue;
  });
}

namespace {

void close_quietly(void *bar) { cli_progress_done(static_cast<SEXP>(bar)); }

} // namespace

SearchProgressBar::~SearchProgressBar() {
  // Only after a failure or an interrupt: nothing may be thrown from here.
  if (bar_ == R_NilValue)
    return;
  R_ToplevelExec(close_quietly, bar_);
  R_ReleaseObject(bar_);
}

// Runs on thread 0 inside the search region; an R condition that jumps becomes an exception
// there, which the region keeps as its failure and rethrows after the join.
bool SearchProgressBar::draw(void *self) {
  SearchProgressBar *p = static_cast<SearchProgressBar *>(self);
  if (!CLI_SHOULD_TICK)
    return true;
  // Every region searches all entries once: the bar shows the entries done per region.
  const double value = static_cast<double>(p->progress_.done.load(std::memory_order_relaxed)) /
                       static_cast<double>(p->progress_.regions);
  Rcpp::unwindProtect([&] {
    cli_progress_set(p->bar_, value);
    return R_NilValue;
  });
  return true;
}
