// The cli progress bar of a search: creation, drawing and closing, all on R's thread. The
// counter is written by the workers and read here; the bar object is R's and only R's thread
// touches it.

#include "search_progress.h"

#include <cli/progress.h>

namespace {

struct NewBar {
  double total;
  SEXP bar;
};

void make_bar(void *data) {
  NewBar *b = static_cast<NewBar *>(data);
  SEXP bar = PROTECT(cli_progress_bar(b->total, R_NilValue));
  cli_progress_set_name(bar, "Searching pairs");
  R_PreserveObject(bar);
  UNPROTECT(1);
  b->bar = bar;
}

struct BarValue {
  SEXP bar;
  double value;
};

void set_bar(void *data) {
  const BarValue *v = static_cast<const BarValue *>(data);
  cli_progress_set(v->bar, v->value);
}

void close_bar(void *bar) { cli_progress_done(static_cast<SEXP>(bar)); }

} // namespace

SearchProgressBar::SearchProgressBar(bool enabled, double total) {
  if (!enabled)
    return;
  NewBar b{total, R_NilValue};
  // Without a bar (cli failed, or the user interrupted just now) the search runs unreported.
  if (R_ToplevelExec(make_bar, &b) && b.bar != R_NilValue) {
    bar_ = b.bar;
    progress_.draw = draw;
    progress_.data = this;
  }
}

SearchProgressBar::~SearchProgressBar() {
  if (bar_ == R_NilValue)
    return;
  R_ToplevelExec(close_bar, bar_);
  R_ReleaseObject(bar_);
}

bool SearchProgressBar::draw(void *self) {
  SearchProgressBar *p = static_cast<SearchProgressBar *>(self);
  if (!CLI_SHOULD_TICK)
    return true;
  BarValue v{p->bar_, static_cast<double>(p->progress_.done.load(std::memory_order_relaxed))};
  return R_ToplevelExec(set_bar, &v) != FALSE;
}
