// How many threads a parallel region runs on: team_for() is the only source of every
// num_threads() argument in the package. A team is the request, bounded by OMP_THREAD_LIMIT, by
// what the system can start (a larger team than any before is started once on R's thread, since
// the runtime ends the process when it cannot start a worker) and by the work. The runtime may
// still start fewer threads, so every region deals its work by the team that really runs
// (`omp for`, or team_count() inside the region). Called on R's thread only. Plain C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace team_detail {

// Teams never exceed this (or 4 threads per processor where that is more): far above any
// machine, far below what makes the runtime's own bookkeeping fail.
constexpr int min_thread_ceiling = 1024;
// Address space per worker beyond its stack: the C library's allocator gives a thread that
// allocates an arena of its own, which reserves 64 MB, and then guard page, thread-local
// storage and the runtime's records.
constexpr std::int64_t per_thread_overhead = (std::int64_t{64} << 20) + (1 << 16);

inline int processor_count() {
#ifdef _OPENMP
  return std::max(1, omp_get_num_procs());
#else
  return 1;
#endif
}

// A stack size as the OpenMP runtime reads OMP_STACKSIZE: a number with an optional B, K, M or
// G (K when none); 0 when the text is not one.
inline std::int64_t parse_stack_size(const char *text) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || !(value > 0))
    return 0;
  while (*end == ' ')
    ++end;
  double unit = 1024;
  switch (*end) {
  case 'b':
  case 'B':
    unit = 1;
    ++end;
    break;
  case 'k':
  case 'K':
    ++end;
    break;
  case 'm':
  case 'M':
    unit = 1024.0 * 1024;
    ++end;
    break;
  case 'g':
  case 'G':
    unit = 1024.0 * 1024 * 1024;
    ++end;
    break;
  default:
    break;
  }
  while (*end == ' ')
    ++end;
  if (*end != '\0' || value * unit > 9e18)
    return 0;
  return static_cast<std::int64_t>(value * unit);
}

// The stack the runtime gives each worker when the environment sets one, else 0.
inline std::int64_t requested_stack_bytes() {
  for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char *text = std::getenv(name);
    if (text != nullptr)
      if (std::int64_t bytes = parse_stack_size(text))
        return bytes;
  }
  return 0;
}

// The stack each worker reserves: the environment's size, else the system's default for new
// threads.
inline std::int64_t worker_stack_bytes() {
  if (std::int64_t bytes = requested_stack_bytes())
    return bytes;
#ifndef _WIN32
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size > 0)
    return static_cast<std::int64_t>(size);
#endif
  return std::int64_t{8} << 20;
}

// The address space each worker beyond R's thread takes.
inline std::int64_t worker_reserve() { return worker_stack_bytes() + per_thread_overhead; }

// Bytes of address space still free under `ulimit -v`, or -1 where it is not capped.
inline std::int64_t free_address_space() {
#ifndef _WIN32
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return -1;
  std::int64_t used = 0;
  if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
    long long pages = 0;
    if (std::fscanf(statm, "%lld", &pages) == 1)
      used = static_cast<std::int64_t>(pages) * sysconf(_SC_PAGESIZE);
    std::fclose(statm);
  }
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(limit.rlim_cur) - used);
#else
  return -1;
#endif
}

// The largest team known to have started in this process; read and written on R's thread.
inline int &started_team() {
  static int largest = 1;
  return largest;
}

#if defined(_OPENMP) && !defined(_WIN32)
inline pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;

inline void *wait_for_release(void *) {
  pthread_mutex_lock(&hold);
  pthread_mutex_unlock(&hold);
  return nullptr;
}
#endif

// The runtime ends the process when it cannot start a worker, so a team larger than any before
// is first started here: team - 1 threads with the workers' stack size, all alive at once, then
// released. A refusal becomes an error before the region.
inline void check_team_starts(int team) {
#if defined(_OPENMP) && !defined(_WIN32)
  if (team <= started_team())
    return;
  std::vector<pthread_t> threads;
  threads.reserve(static_cast<std::size_t>(team) - 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    throw std::runtime_error("Could not prepare the attributes of new threads.");
  if (std::int64_t bytes = requested_stack_bytes())
    pthread_attr_setstacksize(&attr, static_cast<std::size_t>(bytes));
  int error = 0;
  pthread_mutex_lock(&hold);
  while (static_cast<int>(threads.size()) + 1 < team) {
    pthread_t thread;
    error = pthread_create(&thread, &attr, wait_for_release, nullptr);
    if (error != 0)
      break;
    threads.push_back(thread);
  }
  pthread_mutex_unlock(&hold);
  for (pthread_t thread : threads)
    pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    char msg[256];
    std::snprintf(msg, sizeof msg,
                  "The system could not start a team of %d threads (it started %d, then: %s); "
                  "ask for fewer with `nthreads`.",
                  team, static_cast<int>(threads.size()) + 1, std::strerror(error));
    throw std::runtime_error(msg);
  }
  started_team() = team;
#else
  (void)team;
#endif
}

} // namespace team_detail

// The threads that can run when `requested` are asked for (below 1, NA included, counts as 1):
// at most OMP_THREAD_LIMIT, at most max(1024, 4 x processors), and under a capped address space
// no more workers than half of the free space holds with their stacks.
inline int runnable_threads(int requested) {
  using namespace team_detail;
  std::int64_t n = std::max(1, requested);
#ifdef _OPENMP
  const int limit = omp_get_thread_limit();
  if (limit >= 1)
    n = std::min<std::int64_t>(n, limit);
#endif
  n = std::min<std::int64_t>(n, std::max(min_thread_ceiling, 4 * processor_count()));
  const std::int64_t free = free_address_space();
  if (free >= 0)
    n = std::min(n, 1 + free / 2 / worker_reserve());
  return static_cast<int>(std::max<std::int64_t>(1, n));
}

// Whether teams are bounded by the work. The R boundary defines it (the tests turn the bound off
// so that their two-thread runs of small inputs really run on two threads); read on R's thread.
bool team_by_work();

// The team of one region, decided on R's thread: the runnable share of `requested`, no more than
// one thread per `unit` of the region's `work` (unit 0: no bound by the work, so small inputs
// run on R's thread alone), and a team that has been seen to start. Inside a parallel region it
// is 1: regions never nest.
inline int team_for(int requested, std::int64_t work = 0, std::int64_t unit = 0) {
#ifdef _OPENMP
  if (omp_in_parallel())
    return 1;
#endif
  std::int64_t n = runnable_threads(requested);
  if (unit > 0 && team_by_work())
    n = std::min(n, std::max<std::int64_t>(1, work / unit));
  team_detail::check_team_starts(static_cast<int>(n));
  return static_cast<int>(n);
}

// The default team size of regions started from R's thread: what a routine without a thread
// count of its own is asked to run on.
inline int default_team_request() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Makes the runnable share of max(1, nthreads) the default team size of regions started from
// R's thread (NA arrives as the most negative integer, so it counts as 1); the setting outlives
// the call on purpose. Returns max(1, nthreads), the count the caller asked for.
inline int set_default_threads(int nthreads) {
  const int threads = nthreads < 1 ? 1 : nthreads;
#ifdef _OPENMP
  omp_set_num_threads(runnable_threads(threads));
#endif
  return threads;
}

// The calling thread's number in the current region; 0 for R's thread and without OpenMP.
inline int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The number of threads of the current region; 1 outside one and without OpenMP.
inline int team_count() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}
