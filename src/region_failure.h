// The stop flag and first failure of one parallel region, shared by its threads: a failure on
// any thread (the first one is kept) or a stop asked for by the host stops the others at their
// next block of work, and the failure is rethrown after the region on the calling thread, so no
// exception ever leaves a region. Only thread 0 asks the host (R, through RegionGuard in
// r_boundary.h) whether to stop, at most every poll_interval. Plain C++.
#pragma once

#include "stop_check.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

// Thrown after a region that the host asked to stop, where the host has no interrupt of its own.
struct RegionInterrupted : std::exception {
  const char *what() const noexcept override { return "The call was interrupted."; }
};

class RegionFailure {
public:
  RegionFailure() = default;
  RegionFailure(const RegionFailure &) = delete;
  RegionFailure &operator=(const RegionFailure &) = delete;

  // Every thread calls this between blocks of work, with a rough size of the block just done
  // (bytes, windows, cells). Thread 0 reads the clock once about `clock_after` units have
  // passed and asks the host at most every poll_interval, so polling costs nothing measurable.
  bool stop_requested(int thread, std::int64_t work_done = clock_after) {
    if (thread == 0 && (work_ += work_done) >= clock_after) {
      work_ = 0;
      poll();
    }
    return stopped();
  }

  // `report(data)` then runs on thread 0 each time the guard has asked the host and found no
  // stop: the one place a region may draw its progress. It returns false when the host was
  // interrupted meanwhile, which stops the region as an interrupt does.
  void report_with(bool (*report)(void *), void *data) {
    report_ = report;
    report_data_ = data;
  }

  // Whether the region should stop, without asking the host.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Runs one block of work f unless the region is stopping; an exception leaving f is kept as
  // the failure (the first one wins) and stops the other threads at their next block.
  template <class F> void attempt(F &&f) {
    if (!stopped())
      run(f);
  }

  // The same, where the block follows `work_done` units of work: thread 0 may first ask the host.
  template <class F> void attempt(int thread, std::int64_t work_done, F &&f) {
    if (!stop_requested(thread, work_done))
      run(f);
  }

  // The stop request of one thread, for work that asks from inside a long piece (StopCheck).
  class ThreadStop final : public StopCheck {
  public:
    ThreadStop(RegionFailure &region, int thread) : region_(region), thread_(thread) {}
    bool stop_requested(std::int64_t work_done) override {
      return region_.stop_requested(thread_, work_done);
    }

  private:
    RegionFailure &region_;
    int thread_;
  };

  ThreadStop for_thread(int thread) { return ThreadStop(*this, thread); }

  // Called by every thread of a team of `team` once its share of a loop (run with nowait) is
  // done. Thread 0 then goes on asking the host until the other threads are done too, so that a
  // long item on another thread stays interruptible. Once per region: every thread has counted
  // itself when thread 0 stops waiting, and the next region of the same guard starts only after
  // this one's closing barrier, so thread 0 can start the count again.
  void finish(int thread, int team) {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    if (thread != 0)
      return;
    while (finished_.load(std::memory_order_acquire) < team) {
      // Outside any attempt(): a failure of the host's hook must not leave the region.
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
#pragma omp critical(quorvel_region_failure)
    if (!first_failure_)
      first_failure_ = failure;
  }

  // After the region, on the calling thread: the host's stop first, then the first failure.
  void rethrow() const {
    if (interrupted_)
      raise_interrupt();
    if (first_failure_)
      std::rethrow_exception(first_failure_);
  }

protected:
  ~RegionFailure() = default;

  // Asked on thread 0 at most every poll_interval: false stops the region as an interrupt.
  virtual bool host_continues() { return true; }
  // How the host's stop is raised after the region.
  [[noreturn]] virtual void raise_interrupt() const { throw RegionInterrupted(); }

private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds poll_interval{100};
  static constexpr std::int64_t clock_after = 1 << 16;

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
    if (!host_continues() || (report_ != nullptr && !report_(report_data_))) {
      interrupted_ = true;
      stopped_.store(true, std::memory_order_relaxed);
    }
  }

  // Every thread reads the flag between blocks while thread 0 updates its counters all the
  // time: they live on cache lines of their own, so the reads never miss.
  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) std::int64_t work_ = 0; // this, interrupted_ and last_poll_ are thread 0's
  bool interrupted_ = false;
  Clock::time_point last_poll_ = Clock::now();
  bool (*report_)(void *) = nullptr;
  void *report_data_ = nullptr;
  alignas(64) std::exception_ptr first_failure_;
  alignas(64) std::atomic<int> finished_{0};
};

// A region failure for work with no host to ask (plain C++ callers, nested stages).
class LocalRegion final : public RegionFailure {};
