// The stop flag of one parallel region, raised by Ctrl-C or by a failure on any thread. Only
// R's thread (thread 0 of the region) asks R whether the user pressed Ctrl-C, through
// R_ToplevelExec around R_CheckUserInterrupt so that R's jump to top level cannot cross C++
// frames; every thread reads the flag between its blocks of work. A failure is kept (the first
// one only) and rethrown by rethrow() after the region, on R's thread, where the generated
// wrapper turns it, or the interrupt, into R's condition once the native structures are gone.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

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

  // Called from a catch block on any thread: the other threads stop at their next block.
  void fail(std::exception_ptr failure) {
    stopped_.store(true, std::memory_order_relaxed);
#pragma omp critical
    if (!first_failure_) first_failure_ = failure;
  }

  // After the region: the interrupt first, then the first failure, if any.
  void rethrow() const {
    if (interrupted_) throw Rcpp::internal::InterruptedException();
    if (first_failure_) std::rethrow_exception(first_failure_);
  }

private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds poll_interval{100};
  static constexpr std::int64_t clock_after = 1 << 16;

  static void check_r(void *) { R_CheckUserInterrupt(); }

  void poll() {
    Clock::time_point now = Clock::now();
    if (now - last_poll_ < poll_interval) return;
    last_poll_ = now;
    if (!R_ToplevelExec(check_r, nullptr)) {
      interrupted_ = true;
      stopped_.store(true, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> stopped_{false};
  std::exception_ptr first_failure_;
  bool interrupted_ = false; // this and work_ belong to R's thread alone
  std::int64_t work_ = 0;
  Clock::time_point last_poll_ = Clock::now();
};
