// The candidate indexes of the similarity edge list: the hashing of byte-string keys, the sorted
// postings, and per group of unique entries either a segment index per length bucket (hamming)
// or a deletion index (the edit metrics), with the residue profiles of the composition screen.
// build_indexes runs on R's thread over a target set of unique texts; afterwards everything here
// is shared read-only by the searching threads, which bring their own DeletionScratch. Plain C++.
#pragma once

#include "edge_metrics.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t hash_bytes(const char *p, std::size_t n);

// Unique sequence texts in one buffer: uid u occupies bytes[starts[u]] for lengths[u] bytes.
struct UniqueSequences {
  std::string bytes;
  std::vector<std::size_t> starts;
  const char *text(int uid) const { return bytes.data() + starts[uid]; }
};

// Sorted postings of byte-string keys, filed under a 64-bit hash of the key. Two keys that
// share a hash share a list: that only proposes more candidates, which the pair check then
// rejects, so no pair within the limit is lost. Within one hash the uids ascend, once each.
struct PostingIndex {
  std::vector<std::uint64_t> hashes;  // ascending, one entry per (hash, uid)
  std::vector<int> uids;              // parallel to `hashes`
  std::vector<std::size_t> directory; // first entry whose hash has the given top bits
  int shift = 64;

  void build(std::vector<std::uint64_t> &key_hashes, std::vector<int> &key_uids);
  // The uids filed under `hash`, as [first, last).
  std::pair<const int *, const int *> find(std::uint64_t hash) const;
  // The same for many hashes at once, overlapping their memory accesses.
  void find_many(const std::vector<std::uint64_t> &keys,
                 std::vector<std::pair<const int *, const int *>> &found) const;
};

// Hashes of a deletion neighbourhood, with the prefix sums of one string per deletion depth;
// reused from query to query.
struct DeletionScratch {
  std::vector<std::uint64_t> hashes;
  std::vector<std::vector<std::uint64_t>> prefixes;
};

struct SequenceGroup {
  std::vector<int> uids;
  std::map<int, std::vector<int>> length_buckets;
  int edit_budget = 0;
  int longest_length = 0;
};

struct SegmentIndex {
  bool all_pairs = false;
  int segment_count = 0;
  std::vector<int> segment_starts;
  std::vector<int> segment_lengths;
  PostingIndex keys;
};

// One per group, for the segment rule only: the segment index of each length bucket worth
// indexing.
using HammingTable = std::unordered_map<int, SegmentIndex>;

// `deletions` is the number of deletions the postings cover.
struct DeletionIndex {
  bool enabled = false;
  int deletions = 0;
  PostingIndex variants;
};

// Sequences of more bytes have no profile.
constexpr int profile_max_length = 255;

// Byte counts folded into 32 bins (byte & 31); kept for sequences of at most 255 bytes.
// Half the L1 distance of two profiles is a lower bound of both edit distances.
struct ResidueProfile {
  alignas(16) std::uint8_t bins[32];
};

ResidueProfile residue_profile(const char *text, int length);

// Fills `key` with the segment key of q for segment s: the byte s + 1, then the segment's bytes.
void segment_key(const char *q, int q_len, const SegmentIndex &index, int s, std::string &key);

// The key of a deletion variant, and of the sequence itself, in a DeletionIndex.
std::uint64_t variant_hash(const char *q, int q_len);

// Appends the variant_hash of every string obtained from q by deleting 1 to d of its bytes; a
// string reached through two sets of positions is appended twice (callers drop repeats).
void add_deletion_variants(const char *q, int q_len, int d, DeletionScratch &variants);

// The indexes over a target set of unique entries, by group; `profiles` per uid under a metric
// with the composition screen, else empty.
struct CandidateIndexes {
  std::vector<SequenceGroup> groups;
  std::vector<int> group_of;
  std::vector<HammingTable> hamming_tables;
  std::vector<DeletionIndex> deletion_indexes;
  std::vector<ResidueProfile> profiles;
};

// Takes the uids of each group (ascending) out of `group_uids`. `check_interrupt` is called
// now and then during the long builds; it may throw to abandon the build.
CandidateIndexes build_indexes(std::vector<std::vector<int>> &group_uids,
                               const UniqueSequences &seqs, const std::vector<int> &lengths,
                               double threshold, MetricKind metric,
                               const std::function<void()> &check_interrupt);
