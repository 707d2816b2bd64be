// The unique entries of a set of sequences: identical texts with identical label pairs merged
// into one entry, numbered by first appearance, with the input positions of its copies and the
// group of its labels. Called on R's thread before any search (the merge runs its own regions
// on team_for() teams); the result is then shared read-only by the searching threads. Plain C++:
// texts arrive as views of native buffers (an R character vector copied by copy_texts, or a column
// read from a file).
#pragma once

#include "edge_index.h"
#include "edge_search.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Numbers for label pairs, shared by every set labelled through one LabelGroups: a pair seen
// before, in this or an earlier set, keeps its number; new pairs are numbered in order of first
// appearance. An absent label vector reads as empty labels.
class LabelGroups {
public:
  // The group of each of the n positions; empty when both label vectors are absent (one group).
  std::vector<int> assign(const TextsView *labels1, const TextsView *labels2, int n);
  int count() const { return count_; }

private:
  // Pairs are told apart by a length-prefixed key, so a 0x1F inside a label cannot make two
  // pairs collide.
  std::unordered_map<std::string, int> ids_;
  int count_ = 0;
};

struct UniqueEntries {
  TextBuffer seqs;
  std::vector<int> lengths;
  MemberLists members;
  std::vector<int> group_of_uid;            // the group index, or -1 for no group
  std::vector<std::vector<int>> group_uids; // per group index, ascending
};

// Merges the n positions of `sequences`: group_of_position gives each position's label group
// (empty: all in group 0), group_index maps a label group to the index the entries are filed
// under (-1: filed under none), and there are group_count indexes.
UniqueEntries merge_entries(const TextsView &sequences, const std::vector<int> &group_of_position,
                            const std::vector<int> &group_index, int group_count, int n);
