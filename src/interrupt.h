// Ctrl-C during a parallel region. Only R's thread (thread 0 of the region) asks R whether the
// user pressed it, through R_ToplevelExec around R_CheckUserInterrupt so that R's jump to top
// level cannot cross C++ frames; the answer is an atomic flag that every thread reads between
// its blocks of work. After the region the routine calls rethrow_if_interrupted(), and the
// generated wrapper hands the interrupt back to R once every native structure is released.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <chrono>

class InterruptGate {
public:
  // Every thread calls this between blocks of work; thread 0 reads the clock every
  // `clock_every` calls and asks R at most every poll_interval.
  bool stop_requested(int thread, int clock_every = 1) {
    if (thread == 0 && ++calls_ >= clock_every) {
      calls_ = 0;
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
  bool interrupted_ = false; // this and calls_ belong to R's thread alone
  int calls_ = 0;
  Clock::time_point last_poll_ = Clock::now();
};
