// Records of the similarity edge list. The driver builds them on R's thread; during the search
// every record here is shared read-only by all threads, except the per-chunk row buffers (each
// written by the one thread that owns the chunk) and the per-thread scratch (DpWorkspace,
// DeletionScratch). Only parse_matrix names an R type; everything else is plain C++.

#ifndef QUORVEL_SIMILARITY_EDGES_H
#define QUORVEL_SIMILARITY_EDGES_H

#include <Rcpp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

enum class MetricKind : std::int32_t { levenshtein = 0, hamming = 1, damerau = 2, nw = 3, sw = 4 };

enum class Normalization : std::int32_t { none = 0, maxlen = 1, length = 2 };

// Residue scores of the alignment metrics. `scores` is row-major (first sequence's residue
// picks the row). `byte_scores` spells the same lookup out for every pair of bytes, with -4
// where a byte names no residue, so the alignment loops read one table and never branch.
struct ScoreTable {
  std::vector<std::int32_t> scores;
  std::array<std::int32_t, 256> residue_index;
  std::int32_t gap_open = 0;
  std::int32_t gap_extend = 0;
  std::vector<std::int32_t> byte_scores; // 256 x 256, empty for the edit metrics

  ScoreTable() { residue_index.fill(-1); }
};

// Per-thread scratch of the pair check; grown on demand, never shrunk during a search. Cells
// are 64-bit so that gap values near the 32-bit limits and long sequences cannot overflow.
struct DpWorkspace {
  std::vector<std::int64_t> row;
  std::vector<std::int64_t> matrix;
  std::array<int, 256> last_row;
};

// The pair check shared by all threads. `absolute_limit` holds L for thresholds of at least
// 1.0, where L does not depend on the lengths.
struct PairScorer {
  double threshold = 0.0;
  Normalization normalization = Normalization::none;
  MetricKind metric = MetricKind::levenshtein;
  const ScoreTable *scores = nullptr;
  bool relative = false;
  int absolute_limit = 0;

  PairScorer(double threshold, Normalization normalization, MetricKind metric,
             const ScoreTable *scores);
  int limit(int len_a, int len_b) const;
  bool evaluate(const char *a, int len_a, const char *b, int len_b, DpWorkspace &ws,
                double &distance) const;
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

std::uint64_t hash_bytes(const char *p, std::size_t n);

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

// One per group, for `hamming` only: the segment index of each length bucket worth indexing.
using HammingTable = std::unordered_map<int, SegmentIndex>;

// `deletions` is the number of deletions the postings cover. With `ordered_by_length` the
// group counts as unindexed (its candidates keep the length-bucket order) but the postings are
// filled and stand in for the scan of the buckets.
struct DeletionIndex {
  bool enabled = false;
  int deletions = 0;
  PostingIndex variants;
  bool ordered_by_length = false;
};

// Fills `key` with the segment key of q for segment s: the byte s + 1, then the segment's bytes.
void segment_key(const char *q, int q_len, const SegmentIndex &index, int s, std::string &key);

// The key of a deletion variant, and of the sequence itself, in a DeletionIndex.
std::uint64_t variant_hash(const char *q, int q_len);

// Appends the variant_hash of every string obtained from q by deleting 1 to d of its bytes; a
// string reached through two sets of positions is appended twice (callers drop repeats).
void add_deletion_variants(const char *q, int q_len, int d, DeletionScratch &variants);

ScoreTable parse_matrix(const Rcpp::NumericMatrix &matrix, const Rcpp::CharacterVector &alphabet,
                        int gap_open, int gap_extend);

// Byte counts folded into 32 bins (byte & 31); kept for sequences of at most 255 bytes.
// Half the L1 distance of two profiles is a lower bound of both edit distances.
struct ResidueProfile {
  alignas(16) std::uint8_t bins[32];
};

struct EdgeRow {
  int i;
  int k;
  double dist;
};

// Input positions of each unique entry, ascending: positions[offsets[u]] to
// positions[offsets[u + 1] - 1].
struct MemberLists {
  std::vector<std::size_t> offsets;
  std::vector<int> positions;
};

// Unique sequence texts in one buffer: uid u occupies bytes[starts[u]] for lengths[u] bytes.
struct UniqueSequences {
  std::string bytes;
  std::vector<std::size_t> starts;
  const char *text(int uid) const { return bytes.data() + starts[uid]; }
};

struct EdgeListContext {
  const bool *star_links;
  const MemberLists *members;
  const UniqueSequences *unique_sequences;
  const std::vector<int> *unique_lengths;
  std::vector<std::vector<EdgeRow>> *chunk_rows; // one buffer per chunk of 32 uids
  const MetricKind *metric_code;
  const PairScorer *scorer;
  const std::vector<SequenceGroup> *groups;
  const std::vector<int> *group_of;
  const std::vector<HammingTable> *hamming_tables;
  const std::vector<DeletionIndex> *deletion_indexes;
  const std::vector<ResidueProfile> *profiles; // per uid for the edit metrics, else empty
  int unique_count;
};

#endif
