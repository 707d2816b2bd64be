// Ctrl-C during a parallel region. Only R's thread (thread 0 of the region) asks R whether the
// user pressed it, through R_ToplevelExec around R_CheckUserInterrupt so that R's jump to top
// level cannot cross C++ frames; the answer is an atomic flag that every thread reads between
// its blocks of work. After the region the routine calls rethrow_if_interrupted(), and the
// generated wrapper hands the interrupt back to R once every native structure is released.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class InterruptGate {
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

  // A failure on some thread also stops the others at their next block.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }

  void rethrow_if_interrupted() const {
    if (interrupted_) throw Rcpp::internal::InterruptedException();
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
      stop();
    }
  }

  std::atomic<bool> stopped_{false};
  bool interrupted_ = false; // this and work_ belong to R's thread alone
  std::int64_t work_ = 0;
  Clock::time_point last_poll_ = Clock::now();
};
