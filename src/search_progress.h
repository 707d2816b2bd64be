// The progress bar of a long search, through the cli package's C interface. It is created,
// drawn and closed on R's thread only, in ways that never let R jump across C++ frames; the
// workers only add to the atomic counter it hands to the search region. cli shows the bar once
// the call has run for its show_after time (2 s by default) and redraws it at its own pace.
#pragma once

#include "edge_search.h"

#include <Rcpp.h>

class SearchProgressBar {
public:
  // No bar at all unless `enabled`; `total` is the number of entries the region will search.
  SearchProgressBar(bool enabled, double total);
  // Closes the bar after a search that finished; may raise R's condition as an exception.
  void done();
  // Closes a bar left open by a failure, quietly.
  ~SearchProgressBar();
  SearchProgressBar(const SearchProgressBar &) = delete;
  SearchProgressBar &operator=(const SearchProgressBar &) = delete;

  // What the search region reports to; null without a bar.
  SearchProgress *counter() { return bar_ == R_NilValue ? nullptr : &progress_; }

private:
  static bool draw(void *self);

  SearchProgress progress_;
  SEXP bar_ = R_NilValue;
};
