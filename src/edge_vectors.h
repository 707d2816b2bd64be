// Running sums over the engine's large arrays (vectors whose new elements are left
// uninitialized, fill_vector.h) on a team. Plain C++.
#pragma once

#include "fill_vector.h"
#include "team_policy.h"

#include <cstddef>

#include <vector>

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
