// The C library's allocator in a process that runs shards for another (a future's worker):
// blocks of a megabyte or more are mapped from the system and given back as soon as they are
// freed. Left alone, glibc raises the size below which it keeps freed blocks for later each time
// a large one is freed, so that what a worker read its shard with, or one search's stages, stays
// held under the next search and its rows (10^7 CDR3s at Levenshtein 2 on 4 workers: the worker
// of the shortest lengths peaked at 1.12-1.17 GB, 0.98-1.01 GB with the size fixed). Called on
// R's thread; where the C library has no such setting, nothing changes.
#include "r_boundary.h"

#include <Rcpp.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Whether the setting was made.
// [[Rcpp::export]]
bool worker_memory_cpp() {
#if defined(__GLIBC__)
  return mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
#else
  return false;
#endif
}
