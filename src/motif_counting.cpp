// Motif counting over all texts and within groups (motif_counting.h). The window loop is shared:
// a worker walks the windows of one text at a time into its own counters and, every few thousand
// windows, enters its tables' growth in the region's memory plan and lets thread 0 ask the host
// whether to stop. Over all texts each worker counts a contiguous block of texts, then sorts its
// tables and sums one key range of every worker's rows; per group one worker counts a whole group
// and moves each length's rows into that group's own slot, so nothing is shared while counting.

#include "motif_counting.h"

#include "memory_budget.h"
#include "region_failure.h"
#include "stop_check.h"
#include "team_policy.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

// Windows counted between two looks at the stop flag and the memory plan.
constexpr int windows_per_check = 4096;
// Counted strings that justify one more thread: below this a region costs more than it saves.
constexpr std::int64_t work_per_thread = 1 << 15;
// Planned bytes per table entry, from the worker's table to the R result: a packed motif's slot,
// sorted and merged copies and its R string; a long motif's slot and rows, beside its bytes (kept
// in the counter's blocks and again in the R string).
constexpr std::int64_t packed_entry_bytes = 128;
constexpr std::int64_t long_entry_bytes = 224;
// Planned bytes per row of a group once taken out of the counter: the row, its three R elements
// and, for a long motif, its own R string (a packed motif's string is shared by its groups).
constexpr std::int64_t group_packed_row_bytes = 64;
constexpr std::int64_t group_long_row_bytes = 160;
// A thread enters its tables' growth in the shared plan once it reaches this.
constexpr std::int64_t report_bytes = 1 << 20;

// What the tables of all workers will take, from counting to the R result, against the memory the
// call may plan to hold: a count that would not fit stops before the memory runs out.
class MotifMemory {
public:
  MotifMemory(int team, const MotifCaller &caller) : bytes_(memory_budget(team)), caller_(caller) {}

  // Enters the growth of one worker's tables (all of it when `final`); fails once the plan is
  // beyond the budget.
  void report(MotifTables &t, bool final = false) {
    const std::int64_t now = t.planned_bytes();
    if (now - t.reported_bytes < (final ? 1 : report_bytes))
      return;
    entries_.fetch_add(t.entries() - t.reported_entries, std::memory_order_relaxed);
    t.reported_entries = t.entries();
    const bool fits = bytes_.add(now - t.reported_bytes);
    t.reported_bytes = now;
    if (!fits) {
      char msg[256];
      std::snprintf(msg, sizeof msg,
                    " stopped counting: the motif tables reached %lld entries, about %s with the "
                    "result, more than the %s of memory the call can use; ",
                    entries(), gigabytes(double(bytes_.used())).c_str(),
                    gigabytes(double(bytes_.limit())).c_str());
      throw std::runtime_error(caller_.name + msg + caller_.advice + ".");
    }
  }

  long long entries() const { return entries_.load(std::memory_order_relaxed); }

  // Memory running out in the region, said once the tables are gone.
  std::string out_of_memory() const {
    return caller_.name + " ran out of memory while counting motifs (" + std::to_string(entries()) +
           " table entries so far); " + caller_.advice + ".";
  }

private:
  SizeBudget bytes_;
  std::atomic<std::int64_t> entries_{0};
  const MotifCaller &caller_;
};

// One worker's view of the region while it counts: between blocks of windows its tables' growth
// goes into the plan, and thread 0 may ask the host.
class TableCheck final : public StopCheck {
public:
  TableCheck(MotifTables &tables, MotifMemory &memory, RegionFailure &guard, int thread)
      : tables_(tables), memory_(memory), guard_(guard), thread_(thread) {}

  bool stop_requested(std::int64_t work_done) override {
    memory_.report(tables_);
    return guard_.stop_requested(thread_, work_done);
  }

private:
  MotifTables &tables_;
  MotifMemory &memory_;
  RegionFailure &guard_;
  int thread_;
};

bool count_packed(const unsigned char *s, int len, int k, const MotifRequest &request,
                  PackedCounter &table, StopCheck &check) {
  const std::uint64_t keep = (1ULL << (8 * k)) - 1; // k <= 7
  const std::int64_t strings = request.masked ? k + 1 : 1;
  std::uint64_t window = 0;
  for (int p = 0; p < len; ++p) {
    window = ((window << 8) | s[p]) & keep;
    if (p + 1 < k)
      continue;
    if ((p + 1) % windows_per_check == 0 && check.stop_requested(windows_per_check * strings))
      return false;
    table.add(pack_window(window, k));
    if (!request.masked)
      continue;
    for (int j = 0; j < k; ++j) {
      const int shift = 8 * (k - 1 - j);
      const std::uint64_t variant =
          (window & ~(0xFFULL << shift)) | (static_cast<std::uint64_t>(request.mask) << shift);
      table.add(pack_window(variant, k));
    }
  }
  return true;
}

bool count_long(const unsigned char *s, int len, int k, const MotifRequest &request,
                MotifTables &tables, StopCheck &check) {
  LongCounter &table = tables.long_motifs;
  std::string &variant = tables.variant;
  const char *text = reinterpret_cast<const char *>(s);
  // Every counted string reads its k bytes: the checks come every bytes_per_check of them, even
  // inside the variants of one window.
  constexpr std::int64_t bytes_per_check = windows_per_check * 8;
  std::int64_t since = 0;
  auto go_on = [&] {
    if ((since += k) < bytes_per_check)
      return true;
    const std::int64_t done = since / 8;
    since = 0;
    return !check.stop_requested(done);
  };
  for (int p = 0; p + k <= len; ++p) {
    table.add(text + p, k);
    if (!go_on())
      return false;
    if (!request.masked)
      continue;
    variant.assign(text + p, static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j) {
      const char kept = variant[j];
      variant[j] = static_cast<char>(request.mask);
      table.add(variant.data(), k);
      variant[j] = kept;
      if (!go_on())
        return false;
    }
  }
  return true;
}

// Counts the windows of length k of text i, and with request.masked their k masked variants, into
// `tables`; false once `check` has asked to stop.
bool count_windows(const TextBuffer &texts, std::size_t i, int k, const MotifRequest &request,
                   MotifTables &tables, StopCheck &check) {
  const int len = texts.length(i);
  if (k < 1 || k > len)
    return true; // NA is the most negative integer, so it is skipped too
  const unsigned char *s = reinterpret_cast<const unsigned char *>(texts.text(i));
  return k <= max_packed_length ? count_packed(s, len, k, request, tables.packed, check)
                                : count_long(s, len, k, request, tables, check);
}

// Strings counted in all, roughly: a window per byte, times its masked variants, times the words
// of a long motif's bytes.
std::int64_t counting_work(const TextBuffer &texts, const MotifRequest &request) {
  std::int64_t per_byte = 0;
  for (int k : request.lengths)
    if (k >= 1)
      per_byte += (request.masked ? static_cast<std::int64_t>(k) + 1 : 1) *
                  (k > max_packed_length ? (static_cast<std::int64_t>(k) + 7) / 8 : 1);
  const double work = static_cast<double>(texts.bytes.size()) * static_cast<double>(per_byte);
  return work > 9e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(work);
}

// Rows at which the threads' sorted rows are cut into `parts` ranges of similar size: quantiles of
// a sample drawn evenly from every thread's rows. bounds[p] is the first row of range p > 0; no
// bounds when there are no rows.
template <class Row>
std::vector<Row> split_points(const std::vector<std::vector<Row>> &sorted, int parts) {
  constexpr std::size_t per_table = 64;
  std::vector<Row> sample;
  for (const std::vector<Row> &rows : sorted)
    for (std::size_t j = 0; j < per_table && !rows.empty(); ++j)
      sample.push_back(rows[j * rows.size() / per_table]);
  if (sample.empty())
    return {};
  sort_from(sample, 0);
  std::vector<Row> bounds(static_cast<std::size_t>(parts), sample.front());
  for (int p = 1; p < parts; ++p)
    bounds[p] = sample[static_cast<std::size_t>(p) * sample.size() / parts];
  return bounds;
}

// The summed rows of every thread that fall in range `part` of `bounds`, in key order.
template <class Row>
std::vector<Row> merge_range(const std::vector<std::vector<Row>> &sorted,
                             const std::vector<Row> &bounds, int part) {
  if (bounds.empty())
    return {};
  const int parts = static_cast<int>(bounds.size());
  auto less = [](const Row &a, const Row &b) { return row_less(a, b); };
  std::vector<Row> pooled;
  for (const std::vector<Row> &rows : sorted) {
    auto from =
        part == 0 ? rows.begin() : std::lower_bound(rows.begin(), rows.end(), bounds[part], less);
    auto to =
        part + 1 == parts ? rows.end() : std::lower_bound(from, rows.end(), bounds[part + 1], less);
    pooled.insert(pooled.end(), from, to);
  }
  sort_from(pooled, 0);
  std::vector<Row> merged;
  for (const Row &row : pooled) {
    if (!merged.empty() && !row_less(merged.back(), row))
      merged.back().count += row.count;
    else
      merged.push_back(row);
  }
  return merged;
}

// Group g's texts are texts[order[start[g]] ... order[start[g + 1] - 1]], in input order.
struct GroupMembers {
  std::vector<int> start;
  std::vector<int> order;
};

GroupMembers group_members(const std::vector<int> &group, int n_groups) {
  GroupMembers m{std::vector<int>(static_cast<std::size_t>(n_groups) + 1, 0),
                 std::vector<int>(group.size())};
  for (int g : group)
    ++m.start[static_cast<std::size_t>(g) + 1];
  for (int g = 0; g < n_groups; ++g)
    m.start[g + 1] += m.start[g];
  std::vector<int> fill(m.start.begin(), m.start.end() - 1);
  for (std::size_t i = 0; i < group.size(); ++i)
    m.order[fill[group[i]]++] = static_cast<int>(i);
  return m;
}

// Counts group g, one length at a time, moving each length's rows into the group's slot.
void count_group(const TextBuffer &texts, const GroupMembers &members, int g,
                 const MotifRequest &request, MotifTables &tables, StopCheck &check,
                 GroupRows &rows) {
  for (int k : request.lengths) {
    for (int m = members.start[g]; m < members.start[g + 1]; ++m)
      if (!count_windows(texts, static_cast<std::size_t>(members.order[m]), k, request, tables,
                         check))
        return;
    const std::size_t packed = rows.packed.size(), long_rows = rows.long_rows.size();
    tables.packed.take_sorted(rows.packed);
    tables.long_motifs.take_sorted(rows.long_rows);
    const std::int64_t new_packed = static_cast<std::int64_t>(rows.packed.size() - packed);
    const std::int64_t new_long = static_cast<std::int64_t>(rows.long_rows.size() - long_rows);
    tables.kept_entries += new_packed + new_long;
    tables.kept_bytes += new_packed * group_packed_row_bytes + new_long * group_long_row_bytes;
  }
}

} // namespace

std::int64_t MotifTables::planned_bytes() const {
  return static_cast<std::int64_t>(packed.size()) * packed_entry_bytes +
         static_cast<std::int64_t>(long_motifs.size()) * long_entry_bytes +
         2 * static_cast<std::int64_t>(long_motifs.key_bytes()) + kept_bytes;
}

std::size_t MotifCounts::size() const {
  std::size_t d = 0;
  for (const auto &part : packed_)
    d += part.size();
  for (const auto &part : long_rows_)
    d += part.size();
  return d;
}

bool MotifCounts::first_above(std::uint64_t limit, std::string &motif, std::uint64_t &count) const {
  char text[max_packed_length + 1];
  for (const auto &part : packed_) {
    for (const PackedRow &row : part) {
      if (row.count > limit) {
        motif.assign(text, static_cast<std::size_t>(unpack_key(row.key, text)));
        count = row.count;
        return true;
      }
    }
  }
  for (const auto &part : long_rows_) {
    for (const LongRow &row : part) {
      if (row.count > limit) {
        motif.assign(row.text, static_cast<std::size_t>(row.length));
        count = row.count;
        return true;
      }
    }
  }
  return false;
}

// Count, then merge in the same region: each thread sorts its own tables, and thread t sums the
// t-th key range of all the sorted tables, so the merged ranges follow in key order.
MotifCounts motif_counts(const TextBuffer &texts, const MotifRequest &request,
                         const MotifCaller &caller, RegionFailure &guard, int requested) {
  const int n = static_cast<int>(texts.size());
  const int team = team_for(requested, counting_work(texts, request), work_per_thread);
  MotifCounts counts;
  std::vector<std::vector<PackedRow>> sorted;
  std::vector<std::vector<LongRow>> sorted_long;
  std::vector<PackedRow> bounds;
  std::vector<LongRow> long_bounds;
  MotifMemory memory(team, caller);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    // Per-thread state for the threads that run, however many the runtime started.
#pragma omp single
    guard.attempt([&] {
      const std::size_t threads = static_cast<std::size_t>(team_count());
      counts.tables_.resize(threads);
      counts.packed_.resize(threads);
      counts.long_rows_.resize(threads);
      sorted.resize(threads);
      sorted_long.resize(threads);
    });
#pragma omp for schedule(static) nowait
    for (int i = 0; i < n; ++i) {
      const std::int64_t work = static_cast<std::int64_t>(texts.length(i)) *
                                static_cast<std::int64_t>(request.lengths.size() + 1);
      guard.attempt(t, work, [&] {
        MotifTables &own = counts.tables_[t];
        TableCheck check(own, memory, guard, t);
        for (int k : request.lengths)
          if (!count_windows(texts, static_cast<std::size_t>(i), k, request, own, check))
            break;
        memory.report(own);
      });
    }
    guard.finish(t, team_count());
    // Every thread passes every barrier; after a failure the rows are dropped anyway.
    guard.attempt([&] {
      MotifTables &own = counts.tables_[t];
      memory.report(own, true);
      own.packed.take_sorted(sorted[t]);
      own.packed = PackedCounter();
      own.long_motifs.take_sorted(sorted_long[t]);
    });
#pragma omp barrier
#pragma omp single
    guard.attempt([&] {
      bounds = split_points(sorted, team_count());
      long_bounds = split_points(sorted_long, team_count());
    });
    guard.attempt([&] {
      counts.packed_[t] = merge_range(sorted, bounds, t);
      counts.long_rows_[t] = merge_range(sorted_long, long_bounds, t);
    });
  }
  memory_context([&] { return memory.out_of_memory(); }, [&] { guard.rethrow(); });
  return counts;
}

std::size_t GroupedMotifCounts::size() const {
  std::size_t d = 0;
  for (const GroupRows &rows : groups_)
    d += rows.packed.size() + rows.long_rows.size();
  return d;
}

std::uint64_t GroupedMotifCounts::largest() const {
  std::uint64_t most = 0;
  for (const GroupRows &rows : groups_) {
    for (const PackedRow &row : rows.packed)
      most = std::max(most, row.count);
    for (const LongRow &row : rows.long_rows)
      most = std::max(most, row.count);
  }
  return most;
}

GroupedMotifCounts count_motifs_by_group(const TextBuffer &texts, const std::vector<int> &group,
                                         int n_groups, const MotifRequest &request,
                                         const MotifCaller &caller, RegionFailure &guard,
                                         int requested) {
  // No more threads than groups: a group is counted by one thread.
  const std::int64_t work = std::min(counting_work(texts, request),
                                     static_cast<std::int64_t>(n_groups) * work_per_thread);
  const int team = team_for(requested, work, work_per_thread);
  MotifMemory memory(team, caller);
  GroupedMotifCounts counts;
  memory_context([&] { return memory.out_of_memory(); },
                 [&] { counts.groups_.resize(static_cast<std::size_t>(n_groups)); });
  const GroupMembers members = memory_context([&] { return memory.out_of_memory(); },
                                              [&] { return group_members(group, n_groups); });
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
#pragma omp single
    guard.attempt([&] { counts.tables_.resize(static_cast<std::size_t>(team_count())); });
#pragma omp for schedule(dynamic, 1) nowait
    for (int g = 0; g < n_groups; ++g) {
      const std::int64_t size = members.start[g + 1] - members.start[g];
      guard.attempt(t, size * 16, [&] {
        MotifTables &own = counts.tables_[t];
        TableCheck check(own, memory, guard, t);
        count_group(texts, members, g, request, own, check, counts.groups_[g]);
        memory.report(own);
      });
    }
    guard.finish(t, team_count());
    guard.attempt([&] { memory.report(counts.tables_[t], true); });
  }
  memory_context([&] { return memory.out_of_memory(); },
                 [&] {
                   guard.rethrow();
                   for (const GroupRows &rows : counts.groups_)
                     for (const PackedRow &row : rows.packed)
                       if (counts.numbers_.count_of(row.key) == 0)
                         counts.numbers_.add(row.key, counts.numbers_.size() + 1);
                 });
  return counts;
}
