// Vectors whose new elements are left uninitialized: for the large arrays of the engine's stages
// that a parallel region fills completely, so that no thread zeroes them first and their pages
// are first touched by the threads that write them; and running sums over such arrays on a
// team. Plain C++.
#pragma once

#include "team_policy.h"

#include <cstddef>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// An allocator that default-initializes (for trivial types: leaves alone) what a vector's
// resize() adds; any value given explicitly is constructed as usual.
template <class T, class Base = std::allocator<T>> class DefaultInitAllocator : public Base {
  using traits = std::allocator_traits<Base>;

public:
  template <class U> struct rebind {
    using other = DefaultInitAllocator<U, typename traits::template rebind_alloc<U>>;
  };
  using Base::Base;
  DefaultInitAllocator() = default;
  template <class U, class B>
  DefaultInitAllocator(const DefaultInitAllocator<U, B> &other) noexcept : Base(other) {}

  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    traits::construct(static_cast<Base &>(*this), p, std::forward<Args>(args)...);
  }
};

template <class T> using FillVector = std::vector<T, DefaultInitAllocator<T>>;

// Replaces values[0, count) by their running sums (values[i] becomes the sum up to and with i) on
// a region of `team` threads: each thread sums a block of its own, the blocks' sums are added up
// in order, and each thread then sums its block again from its block's start. `block_sums` has
// room for team + 1 values, allocated before the region.
template <class T>
void running_sums(T *values, std::size_t count, std::vector<T> &block_sums, int team) {
  T *sums = block_sums.data();
#pragma omp parallel num_threads(team)
  {
    const int threads = team_count(), t = thread_number();
    const std::size_t begin = count * t / threads, end = count * (t + 1) / threads;
    T sum = 0;
    for (std::size_t i = begin; i < end; ++i)
      sum += values[i];
    sums[t + 1] = sum;
#pragma omp barrier
#pragma omp single
    {
      sums[0] = 0;
      for (int b = 0; b < threads; ++b)
        sums[b + 1] += sums[b];
    }
    T run = sums[t];
    for (std::size_t i = begin; i < end; ++i) {
      run += values[i];
      values[i] = run;
    }
  }
}
