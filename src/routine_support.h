// What the routines share at their boundary with R. SequenceTexts copies the texts of a
// character vector into one native buffer on R's thread, so that worker threads never read R
// objects. team_size decides how many threads a region runs on (the request bounded by what can
// run and by the work); build_r_object makes an R result so that R's long jump on an allocation
// failure never skips a native destructor. RegionGuard is the stop flag of one parallel region,
// raised by Ctrl-C or a failure on any thread; only thread 0 asks R about Ctrl-C.
#pragma once

#include "stop_check.h"

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

// "12.3 GB", for messages about sizes.
inline std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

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

// Whether teams are bounded by the work: yes unless the R option Quorvel.team_by_work is FALSE,
// which the tests set so that their two-thread runs of small inputs run on two threads.
// Read on R's thread.
inline bool team_by_work() {
  SEXP option = Rf_GetOption1(Rf_install("Quorvel.team_by_work"));
  return !(TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 && LOGICAL(option)[0] == FALSE);
}

// The team of one region, decided on R's thread: the runnable threads, no more than one per
// `unit` of work (so small inputs run on R's thread alone), and a team that has been seen to
// start.
inline int team_size(int requested, std::int64_t work, std::int64_t unit) {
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

// Bytes a call on a team of `team` threads may plan to hold: the machine's memory, and under
// `ulimit -v` the address space left free once the team's workers have taken theirs. Planned
// sizes beyond it fail with a message before the memory is taken.
inline std::int64_t memory_budget(int team = 1) {
  std::int64_t budget = std::numeric_limits<std::int64_t>::max();
#ifndef _WIN32
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    budget = static_cast<std::int64_t>(pages) * page;
#endif
  const std::int64_t free = team_detail::free_address_space();
  if (free < 0)
    return budget;
  const std::int64_t workers = static_cast<std::int64_t>(team - 1) * team_detail::worker_reserve();
  return std::min(budget, std::max<std::int64_t>(0, free - workers));
}

// Bytes one edge-list row takes at its peak: its native row (two positions and a distance,
// in a buffer up to twice the size of its rows) and its three elements in the R columns.
constexpr std::int64_t edge_row_bytes = 48;

// The most rows an edge list found by `team` threads may reach: what a data frame holds and
// what the memory holds.
inline std::int64_t edge_row_limit(int team = 1) {
  return std::min<std::int64_t>(INT_MAX, memory_budget(team) / edge_row_bytes);
}

// Why `rows` rows of an edge list cannot be: "<start> N rows, <the limit passed>; <advice>."
inline std::string too_many_rows(const std::string &start, std::int64_t rows,
                                 const std::string &advice, int team = 1) {
  char limit[200];
  const std::int64_t budget = memory_budget(team);
  if (rows > INT_MAX)
    std::snprintf(limit, sizeof limit, "more than the 2147483647 rows a data frame can hold");
  else
    std::snprintf(limit, sizeof limit,
                  "about %s with the result, more than the %s of memory the call can use",
                  gigabytes(double(rows) * edge_row_bytes).c_str(),
                  gigabytes(double(budget)).c_str());
  return start + " " + std::to_string(rows) + " rows, " + limit + "; " + advice + ".";
}

// Running out of memory in `stage` becomes an error with the text `describe()` returns, said
// once the stage's own memory has been released.
template <class D, class F> decltype(auto) memory_context(D &&describe, F &&stage) {
  try {
    return stage();
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(describe());
  } catch (const std::length_error &) {
    throw std::runtime_error(describe());
  }
}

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

// A running total shared by the threads of a region (rows found, table entries) against a
// ceiling; threads add in batches, so the counter costs nothing measurable.
class SizeBudget {
public:
  explicit SizeBudget(std::int64_t limit) : limit_(limit) {}

  // Adds `n`; false once the total has passed the ceiling.
  bool add(std::int64_t n) { return used_.fetch_add(n, std::memory_order_relaxed) + n <= limit_; }

  std::int64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::int64_t limit() const { return limit_; }

private:
  std::atomic<std::int64_t> used_{0};
  const std::int64_t limit_;
};

// The texts of a character vector, byte for byte; an NA element reads as the two bytes "NA".
struct SequenceTexts {
  std::string bytes;
  std::vector<std::int64_t> offsets; // text i is bytes[offsets[i], offsets[i + 1])

  explicit SequenceTexts(SEXP strings) {
    const R_xlen_t n = Rf_xlength(strings);
    const SEXP *elements = STRING_PTR_RO(strings);
    offsets.resize(static_cast<std::size_t>(n) + 1, 0);
    bytes.reserve(static_cast<std::size_t>(n) * 16);
    // The elements are scattered over R's heap; fetching a few ahead keeps the copy from
    // waiting on memory once per element.
    constexpr R_xlen_t ahead = 16;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i + ahead < n)
        __builtin_prefetch(elements[i + ahead]);
      SEXP el = elements[i];
      bytes.append(R_CHAR(el), static_cast<std::size_t>(LENGTH(el)));
      offsets[i + 1] = static_cast<std::int64_t>(bytes.size());
    }
  }

  std::size_t size() const { return offsets.size() - 1; }
  const char *text(std::size_t i) const { return bytes.data() + offsets[i]; }
  int length(std::size_t i) const { return static_cast<int>(offsets[i + 1] - offsets[i]); }
};

class RegionGuard {
public:
  // Every thread calls this between blocks of work, with a rough size of the block just done
  // (bytes, windows, cells). Thread 0 reads the clock once about `clock_after` units have
  // passed and asks R at most every poll_interval, so polling costs nothing measurable.
  bool stop_requested(int thread, std::int64_t work_done = clock_after) {
    if (thread == 0 && (work_ += work_done) >= clock_after) {
      work_ = 0;
      poll();
    }
    return stopped_.load(std::memory_order_relaxed);
  }

  // Whether the region should stop, without asking R.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Runs one block of work f unless the region is stopping; an exception leaving f is kept as
  // the failure (the first one wins) and stops the other threads at their next block.
  template <class F> void attempt(F &&f) {
    if (stopped())
      return;
    run(f);
  }

  // The same, where the block follows `work_done` units of work: thread 0 may first ask R.
  template <class F> void attempt(int thread, std::int64_t work_done, F &&f) {
    if (stop_requested(thread, work_done))
      return;
    run(f);
  }

  // `report(data)` then runs on R's thread each time the guard has asked R about Ctrl-C and
  // found none: the one place a region may draw its progress. It returns false when R was
  // interrupted meanwhile, which stops the region as Ctrl-C does.
  void report_with(bool (*report)(void *), void *data) {
    report_ = report;
    report_data_ = data;
  }

  // The stop request of one thread, for work that asks from inside a long piece (StopCheck).
  class ThreadStop final : public StopCheck {
  public:
    ThreadStop(RegionGuard &guard, int thread) : guard_(guard), thread_(thread) {}
    bool stop_requested(std::int64_t work_done) override {
      return guard_.stop_requested(thread_, work_done);
    }

  private:
    RegionGuard &guard_;
    int thread_;
  };

  ThreadStop for_thread(int thread) { return ThreadStop(*this, thread); }

  // Called by every thread of a team of `team` once its share of a loop (run with nowait) is
  // done. Thread 0 then goes on asking R about Ctrl-C until the other threads are done too, so
  // that a long item on another thread stays interruptible. Once per region: every thread has
  // counted itself when thread 0 stops waiting, and the next region of the same guard starts
  // only after this one's closing barrier, so thread 0 can start the count again.
  void finish(int thread, int team) {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    if (thread != 0)
      return;
    while (finished_.load(std::memory_order_acquire) < team) {
      // Outside any attempt(): a failure of the progress hook must not leave the region.
      if (!stopped()) {
        try {
          poll();
        } catch (...) {
          fail(std::current_exception());
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    finished_.store(0, std::memory_order_release);
  }

  // Called from a catch block on any thread: the other threads stop at their next block.
  void fail(std::exception_ptr failure) {
    stopped_.store(true, std::memory_order_relaxed);
#pragma omp critical
    if (!first_failure_)
      first_failure_ = failure;
  }

  // After the region: the interrupt first, then the first failure, if any.
  void rethrow() const {
    if (interrupted_)
      throw Rcpp::internal::InterruptedException();
    if (first_failure_)
      std::rethrow_exception(first_failure_);
  }

private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds poll_interval{100};
  static constexpr std::int64_t clock_after = 1 << 16;

  static void check_r(void *) { R_CheckUserInterrupt(); }

  template <class F> void run(F &f) {
    try {
      f();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void poll() {
    Clock::time_point now = Clock::now();
    if (now - last_poll_ < poll_interval)
      return;
    last_poll_ = now;
    if (!R_ToplevelExec(check_r, nullptr)) {
      interrupted_ = true;
      stopped_.store(true, std::memory_order_relaxed);
    } else if (report_ != nullptr && !report_(report_data_)) {
      interrupted_ = true;
      stopped_.store(true, std::memory_order_relaxed);
    }
  }

  // Every thread reads the flag between blocks while thread 0 updates its counters all the
  // time: they live on cache lines of their own, so the reads never miss.
  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) std::int64_t work_ = 0; // this, interrupted_ and last_poll_ are R's thread's
  bool interrupted_ = false;
  Clock::time_point last_poll_ = Clock::now();
  bool (*report_)(void *) = nullptr;
  void *report_data_ = nullptr;
  alignas(64) std::exception_ptr first_failure_;
  alignas(64) std::atomic<int> finished_{0};
};
