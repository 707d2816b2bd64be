// What the three routines share at their boundary with R. SequenceTexts copies the texts of a
// character vector into one native buffer on R's thread, so that worker threads never read R
// objects. RegionGuard is the stop flag of one parallel region, raised by Ctrl-C or by a
// failure on any thread: only R's thread (thread 0 of the region) asks R about Ctrl-C, through
// R_ToplevelExec around R_CheckUserInterrupt so that R's jump to top level cannot cross C++
// frames; every thread reads the flag between its blocks of work. The first failure is kept and
// rethrown after the region, on R's thread, where the generated wrapper turns it, or the
// interrupt, into R's condition once the native structures are released.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// Makes max(1, nthreads) the default team size of regions started from R's thread (NA arrives
// as the most negative integer, so it counts as 1); the setting outlives the call on purpose.
inline int set_default_threads(int nthreads) {
  const int threads = nthreads < 1 ? 1 : nthreads;
#ifdef _OPENMP
  omp_set_num_threads(threads);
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
};
