// What a call may hold and how a size that cannot be held is said: the memory budget of a team,
// the edge list's bytes a row and row limit, the messages about sizes, running out of memory in a
// stage as an error that says what was being built, and a running total that threads add to
// against a ceiling. Plain C++; the budget is read on R's thread before a region starts.
#pragma once

#include "team_policy.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

// "12.3 GB", for messages about sizes.
inline std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

// "12.3 GB", "4.5 MB" or "6.7 kB": a size in the unit that shows it.
inline std::string readable_bytes(double bytes) {
  if (bytes >= 1e9)
    return gigabytes(bytes);
  char text[32];
  std::snprintf(text, sizeof text, bytes >= 1e6 ? "%.1f MB" : "%.1f kB",
                bytes >= 1e6 ? bytes / 1e6 : bytes / 1e3);
  return text;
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
