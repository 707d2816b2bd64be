// Motif counting: every k-mer of each requested length in the texts, optionally with its k masked
// variants (one position replaced by the mask byte), summed over all texts (motif_counts) or within
// each group of texts (count_motifs_by_group). Each is one OpenMP region started from R's thread;
// both count with the same window loop into counters of each worker's own (motif_counters.h), so
// no lock is taken while counting, and plan their tables' size against the memory the call may
// use. The results are read on R's thread, row by row, in an order no thread count changes.
// Plain C++.
#pragma once

#include "motif_counters.h"
#include "text_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

class RegionFailure;

// What is counted. Lengths below 1 (NA, the most negative integer, too) or beyond a text count
// nothing in that text; a repeated length counts again.
struct MotifRequest {
  std::vector<int> lengths;
  bool masked;
  unsigned char mask;
};

// How a count's messages name the call and what they advise: "<name> stopped counting: ...;
// <advice>."
struct MotifCaller {
  std::string name;
  std::string advice;

  // Memory running out while the texts are copied.
  std::string copying_failed(std::size_t texts) const {
    return name + " ran out of memory while copying " + std::to_string(texts) + " sequences.";
  }
};

// One worker's counters, with the rows it has already taken out of them (kept_*) and the part of
// all that is already in the region's memory plan (reported_*).
struct MotifTables {
  PackedCounter packed;
  LongCounter long_motifs;
  std::string variant;
  std::int64_t kept_bytes = 0;
  std::int64_t kept_entries = 0;
  std::int64_t reported_bytes = 0;
  std::int64_t reported_entries = 0;

  std::int64_t planned_bytes() const;
  std::int64_t entries() const {
    return static_cast<std::int64_t>(packed.size() + long_motifs.size()) + kept_entries;
  }
};

// The counts over all texts: each worker's packed and long rows summed by key range, the ranges in
// key order. The long rows point into the workers' counters, kept here.
class MotifCounts {
public:
  std::size_t size() const;

  // The first motif counted more than `limit` times, the packed ones looked at first: its text
  // and count. False when there is none.
  bool first_above(std::uint64_t limit, std::string &motif, std::uint64_t &count) const;

  // Calls put(text, length, count) for every motif in byte order (a proper prefix first): packed
  // and long motifs interleave, and both lists are sorted, so one pass merges them. Allocates
  // nothing, so put may leave by a long jump.
  template <class F> void for_each(F &&put) const {
    char text[max_packed_length + 1];
    std::size_t lp = 0, lr = 0; // the next long row: part, row
    auto next_long = [&]() -> const LongRow * {
      while (lp < long_rows_.size() && lr == long_rows_[lp].size()) {
        ++lp;
        lr = 0;
      }
      return lp < long_rows_.size() ? &long_rows_[lp][lr] : nullptr;
    };
    for (const auto &part : packed_) {
      for (const PackedRow &row : part) {
        const int k = unpack_key(row.key, text);
        for (const LongRow *l = next_long(); l && text_less(l->text, l->length, text, k);
             l = next_long()) {
          put(l->text, l->length, l->count);
          ++lr;
        }
        put(text, k, row.count);
      }
    }
    for (const LongRow *l = next_long(); l; l = next_long()) {
      put(l->text, l->length, l->count);
      ++lr;
    }
  }

private:
  friend MotifCounts motif_counts(const TextBuffer &, const MotifRequest &, const MotifCaller &,
                                  RegionFailure &, int);
  std::vector<MotifTables> tables_;
  std::vector<std::vector<PackedRow>> packed_;
  std::vector<std::vector<LongRow>> long_rows_;
};

// Counts over all texts on a team of up to `requested` threads, sized by the work. Tables beyond
// the memory the call may use, and memory running out, fail with messages naming `caller`;
// `guard` stops the region, and its failure is rethrown here, after the region.
MotifCounts motif_counts(const TextBuffer &texts, const MotifRequest &request,
                         const MotifCaller &caller, RegionFailure &guard, int requested);

// One group's rows: for every requested length in turn, its packed or its long rows, each in byte
// order. The long rows point into the counters of the worker that counted the group.
struct GroupRows {
  std::vector<PackedRow> packed;
  std::vector<LongRow> long_rows;
};

// The counts within each group, and a number for each distinct packed motif of all groups, which
// the rows of the same motif share.
class GroupedMotifCounts {
public:
  std::size_t size() const;
  std::uint64_t largest() const;
  std::size_t distinct_packed() const { return numbers_.size(); }

  // Calls put(group, shared, text, length, count) for every row: by group (0-based), then by
  // length, then in byte order. `shared` is the packed motif's number among distinct_packed(),
  // -1 for a long motif. Allocates nothing, so put may leave by a long jump.
  template <class F> void for_each(F &&put) const {
    char text[max_packed_length + 1];
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const int group = static_cast<int>(g);
      for (const PackedRow &row : groups_[g].packed) {
        const std::int64_t shared = static_cast<std::int64_t>(numbers_.count_of(row.key)) - 1;
        put(group, shared, text, unpack_key(row.key, text), row.count);
      }
      for (const LongRow &row : groups_[g].long_rows)
        put(group, std::int64_t{-1}, row.text, row.length, row.count);
    }
  }

private:
  friend GroupedMotifCounts count_motifs_by_group(const TextBuffer &, const std::vector<int> &, int,
                                                  const MotifRequest &, const MotifCaller &,
                                                  RegionFailure &, int);
  std::vector<MotifTables> tables_;
  std::vector<GroupRows> groups_;
  PackedCounter numbers_; // 1 + the motif's number, as its count
};

// Counts within each of `n_groups` groups: text i belongs to group group[i] (0-based, below
// n_groups). One group is counted by one worker, the groups dealt out one at a time. Failures as
// for motif_counts.
GroupedMotifCounts count_motifs_by_group(const TextBuffer &texts, const std::vector<int> &group,
                                         int n_groups, const MotifRequest &request,
                                         const MotifCaller &caller, RegionFailure &guard,
                                         int requested);
