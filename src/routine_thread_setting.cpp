// The OpenMP default team size of regions started from R's thread, read and set from R so that
// the R functions can give each call its own thread count and put back the one they found.
// Runs on R's thread only; without OpenMP there is one thread and setting it does nothing.
#include "r_boundary.h"

#include <Rcpp.h>

#ifdef _OPENMP
#include <omp.h>
#endif

// Returns the default in force before the call; a count of 1 or more becomes the new default,
// bounded by what can run (runnable_threads), anything else (0, NA) leaves it as it is.
// [[Rcpp::export]]
int thread_setting(int nthreads) {
#ifdef _OPENMP
  const int before = omp_get_max_threads();
  if (nthreads >= 1)
    omp_set_num_threads(runnable_threads(nthreads));
  return before;
#else
  (void)nthreads;
  return 1;
#endif
}
