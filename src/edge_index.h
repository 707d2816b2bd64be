// The candidate indexes of the similarity edge list, built over a target set of unique entries:
// packed sorted postings of 64-bit key hashes, the segment layouts of the hamming rule (pigeonhole
// over segments of weighted positions) and the length bands of the deletion rule (one pass per
// band), with the residue profiles of the composition screen. Builds run on one OpenMP team
// started from R's thread, each worker filing the keys of its own entries; afterwards everything
// is shared read-only by the searching threads, which bring their own DeletionScratch. Plain C++.
#pragma once

#include "edge_metrics.h"
#include "edge_vectors.h"
#include "receptor_distances.h"
#include "text_buffer.h"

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

// Asked by every building thread between blocks of work, with its thread number; true stops the
// build, which then leaves its index incomplete (the caller abandons it).
using BuildStop = std::function<bool(int thread)>;

// Sorted postings of 64-bit key hashes. A posting is one word: bits 12..43 of the hash above the
// uid, sorted within the 4096 ranges of the hash's top 12 bits, with a directory over the top
// bits, so 44 bits of the hash tell keys apart. Two keys that share them share a list: that only
// proposes more candidates, which the pair check rejects, so no pair within the limit is lost.
// Within one list the uids ascend; a uid may repeat (callers drop repeated candidates).
struct PostingIndex {
  using Range = std::pair<const std::uint64_t *, const std::uint64_t *>;

  // Both filled completely by build()'s team, so neither is zeroed first.
  FillVector<std::uint64_t> words;
  FillVector<std::size_t> directory; // first word of each slot of the top `bits` bits
  int bits = 12;
  // Two bits per key in a word of `present` chosen by the key, for an index that other sets'
  // entries search: most of their keys have no postings, and one read of a small array tells
  // so. Empty when the build is not asked for it.
  FillVector<std::uint64_t> present;

  // Files the keys of items 0 to items - 1: keys_of(item, keys) appends the item's keys and
  // returns its uid. Runs keys_of twice per item (counting, then filing) on the current team.
  // With `shared_keys` (an upper bound of the keys filed, sizing a filter) the postings keep
  // only keys that two items may share, after a third run of keys_of: for a set searched
  // against itself, a key held by one item finds nothing but that item. With `filtered`, the
  // postings' keys are also marked in `present`.
  void build(std::size_t items,
             const std::function<int(std::size_t, std::vector<std::uint64_t> &)> &keys_of,
             const BuildStop &stop, std::size_t shared_keys = 0, bool filtered = false);
  // Whether `hash` may have postings: false only when it has none.
  bool may_hold(std::uint64_t hash) const {
    if (present.empty())
      return true;
    const std::uint64_t v = hash >> 20;
    const std::uint64_t need = presence_bits(v);
    return (present[v & (present.size() - 1)] & need) == need;
  }
  // The two bits of a key's top 44 bits `v` in its word of `present`, chosen by v's low 20 bits.
  static std::uint64_t presence_bits(std::uint64_t v) {
    return (std::uint64_t(1) << ((v >> 20) & 63)) | (std::uint64_t(1) << ((v >> 26) & 63));
  }
  // The postings of `hash` whose uid is greater than `after` (-1: all of them).
  Range find(std::uint64_t hash, int after) const;
  // The same for many hashes at once, overlapping their memory accesses.
  void find_many(const std::vector<std::uint64_t> &keys, int after,
                 std::vector<Range> &found) const;
  static int uid_of(std::uint64_t word) { return static_cast<int>(word & 0xFFFFFFFFu); }
};

// Scratch of the deletion variants of one string; reused from query to query.
struct DeletionScratch {
  std::vector<std::uint64_t> hashes;
  std::vector<std::vector<std::uint64_t>> prefixes;
  std::vector<std::string> texts;
};

// Appends the hash of every string obtained from q by deleting exactly `depth` of its bytes
// (depth 0: q itself), salted so that only strings of equal salt meet. A string reached through
// several sets of positions mostly comes once (a run of equal bytes is deleted from its left
// end); callers drop the repeats that remain.
void add_deletion_variants(const char *q, int q_len, int depth, std::uint64_t salt,
                           DeletionScratch &variants);

// The salt of the keys of group g, so that entries of different groups never share a key.
inline std::uint64_t group_salt(int g) {
  return mix64(static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL);
}

struct SequenceGroup {
  std::vector<int> uids;
  std::map<int, std::vector<int>> length_buckets;
  // Under the deletion rule: whether some pair of this group falls in a band without an index,
  // and the largest budget of such a band (how far the length-bucket scan reaches).
  bool scans_buckets = false;
  int scan_reach = 0;
  // Under the length window: the texts of each length bucket in blocks for the TCRdist scan
  // (receptor_distances.h), in the bucket's order.
  std::map<int, PackedBucket> packed_buckets;
};

// The hamming rule for one length bucket of one group. The positions are split into `segments`
// disjoint sets (constant positions may stay out); two texts within `budget` substitutions agree
// on at least segments - budget of them, so one key per set of that many segments (`combos`)
// finds every pair. The sets are balanced by how rarely two texts of the bucket agree at each
// position, and the segment count is the one with the fewest expected lookups and candidates.
struct SegmentLayout {
  bool all_pairs = false; // length <= budget: every pair of the bucket is a candidate
  int budget = 0;
  std::vector<int> positions;        // segment s holds positions[segment_begin[s] ...]
  std::vector<int> segment_begin;    // segments + 1 offsets
  std::vector<std::uint32_t> combos; // bit sets of segments, one key each
  std::uint64_t salt = 0;
};

// Fills `keys` with the keys of text q (of the bucket's length) under `layout`.
void segment_keys(const char *q, const SegmentLayout &layout, std::vector<std::uint64_t> &keys);

// Length bands of the deletion rule. A pair of lengths a, b belongs to band L = max(a, b), whose
// budget k = budget(L) bounds its limit. Such a pair, within k edits, shares a string of length
// m = max(0, L - k): the longer text loses min(L, k) bytes, the shorter one k - |a - b| (a common
// subsequence of both, shortened further on both sides). So band L is searched through the
// variants of length m of the texts of lengths m to L, each pair is met in its band alone, and a
// band whose neighbourhoods are too large is searched by length bucket instead.
struct DeletionBands {
  std::vector<int> budget;   // per length L = 0 .. longest
  std::vector<char> indexed; // per length L
  std::vector<std::vector<int>> uids_by_length;
  int variant_length(int band) const { return band > budget[band] ? band - budget[band] : 0; }
};

// The variants of one indexed band over the whole target set, keyed by group.
struct DeletionPass {
  int band = 0;
  int variant_length = 0;
  PostingIndex variants;
};

// Sequences of more bytes have no profile.
constexpr int profile_max_length = 255;

// The largest edit budget a band is given a deletion index for; larger budgets scan length
// buckets (the shard planner sizes workers by the same rule).
constexpr int max_indexed_budget = 3;

// Byte counts folded into 32 bins (byte & 31); kept for sequences of at most 255 bytes.
// Half the L1 distance of two profiles is a lower bound of both edit distances.
struct ResidueProfile {
  alignas(16) std::uint8_t bins[32];
};

ResidueProfile residue_profile(const char *text, int length);

// The indexes over a target set of unique entries, by group; `profiles` per uid under a metric
// with the composition screen, else empty. `segment_keys` holds the keys of every hamming
// layout (their salts name group and length), the deletion passes are built one at a time.
struct CandidateIndexes {
  MetricKind metric = MetricKind::levenshtein;
  std::vector<SequenceGroup> groups;
  std::vector<int> group_of; // each uid's group, or -1 for none
  std::vector<std::unordered_map<int, SegmentLayout>> hamming_layouts;
  PostingIndex segment_postings;
  DeletionBands bands;
  std::vector<ResidueProfile> profiles;
};

// Takes the uids of each group (ascending) out of `group_uids`. Runs on the current team; a
// stop request leaves the indexes incomplete. `query_lengths`, when given, holds per group the
// longest text that will be searched against it from outside the set: the length bands then
// reach that length, and a group scans its buckets for the bands without an index that such a
// query opens, so that a fractional limit, which grows with the longer text of a pair, is
// covered for every query.
CandidateIndexes build_indexes(std::vector<std::vector<int>> &group_uids, const TextBuffer &seqs,
                               const std::vector<int> &lengths, double threshold, MetricKind metric,
                               const BuildStop &stop, const std::vector<int> &query_lengths = {});

// The postings of indexed band `band`: every target entry of length m to band, its variants of
// length m salted by its group. `self_search`: the band is searched by the target's own entries
// alone, so a variant of one entry only is left out.
DeletionPass build_deletion_pass(const CandidateIndexes &ix, int band, const TextBuffer &seqs,
                                 const std::vector<int> &lengths, const BuildStop &stop,
                                 bool self_search = false);
