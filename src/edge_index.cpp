// Building and reading the candidate indexes. The builds run on one OpenMP team started from R's
// thread: each worker takes a fixed range of items, counts its keys per top-bits range, then
// files them at offsets computed from everyone's counts, and the ranges are sorted in parallel;
// no key list is ever held twice. The lookups (find, find_many, the key and variant hashes) run
// on the searching threads and only read the postings.

#include "edge_index.h"

#include "edge_pair_check.h"
#include "region_failure.h"
#include "stage_profile.h"
#include "team_policy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// A band is indexed while its budget is at most max_indexed_budget (edge_index.h) and the
// largest neighbourhood of one of its texts, C(L, k) variants, at most `neighbourhood_limit`;
// other bands scan length buckets.
constexpr std::int64_t neighbourhood_limit = 4096;

constexpr int coarse_bits = 12;
// About this many postings per directory slot: one cache line of words.
constexpr std::size_t words_per_slot = 8;

// One thread of a build step per this many items at most, so small inputs build on R's thread
// alone.
constexpr std::int64_t items_per_thread = 4096;
// Blocks of items per thread of a build's team.
constexpr std::size_t blocks_per_thread = 8;

inline std::uint32_t stored_bits(std::uint64_t hash) {
  return static_cast<std::uint32_t>((hash << coarse_bits) >> 32);
}

// Two bits per slot of the low bits of a key hash, marked by many threads at once: whether a
// key of the slot was filed, and whether one was filed again. Inactive (keeping every key)
// without a key count. Equal keys share their slot, so a key held by two items is always kept.
class SharedKeyFilter {
public:
  explicit SharedKeyFilter(std::size_t keys) {
    if (keys == 0)
      return;
    int bits = 12;
    while (bits < 40 && (std::size_t(1) << bits) < 4 * keys)
      ++bits;
    mask_ = (std::uint64_t(1) << bits) - 1;
    seen_.resize(std::size_t(1) << (bits - 6));
    twice_.resize(seen_.size());
  }
  bool active() const { return !seen_.empty(); }
  std::size_t words() const { return seen_.size(); }
  void clear(std::size_t w) { seen_[w] = twice_[w] = 0; }
  void add(std::uint64_t h) {
    const std::uint64_t slot = h & mask_, bit = std::uint64_t(1) << (slot & 63);
    std::uint64_t *twice = &twice_[slot >> 6];
    if ((__atomic_load_n(twice, __ATOMIC_RELAXED) & bit) != 0)
      return;
    if ((__atomic_fetch_or(&seen_[slot >> 6], bit, __ATOMIC_RELAXED) & bit) != 0)
      __atomic_fetch_or(twice, bit, __ATOMIC_RELAXED);
  }
  // Read only after every add(), past a barrier of the team.
  bool keeps(std::uint64_t h) const {
    if (seen_.empty())
      return true;
    const std::uint64_t slot = h & mask_;
    return ((twice_[slot >> 6] >> (slot & 63)) & 1) != 0;
  }
  void release() {
    FillVector<std::uint64_t>().swap(seen_);
    FillVector<std::uint64_t>().swap(twice_);
  }

private:
  std::uint64_t mask_ = 0;
  FillVector<std::uint64_t> seen_, twice_;
};

} // namespace

// One multiply per 8-byte word and a full mix at the end: the top bits (the postings'
// directory) and the low bits (open addressing) both depend on every input byte.
std::uint64_t hash_bytes(const char *p, std::size_t n) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = static_cast<std::uint64_t>(n) * 0xD6E8FEB86659FD93ULL;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  return mix64(h);
}

void PostingIndex::build(
    std::size_t items, const std::function<int(std::size_t, std::vector<std::uint64_t> &)> &keys_of,
    const BuildStop &stop, std::size_t shared_keys, bool filtered) {
  const int threads =
      team_for(default_team_request(), static_cast<std::int64_t>(items), items_per_thread);
  // A key of one item passes the filter only when another key shares its slot (about one in
  // five at four slots per key), which keeps it needlessly.
  SharedKeyFilter filter(shared_keys);
  constexpr std::size_t coarse_count = std::size_t(1) << coarse_bits;
  // Items are dealt in blocks, a few per thread asked for, to whichever thread of the team that
  // runs is free: the keys per item vary (deletion variants grow with the length), so fixed
  // ranges per thread would leave most of the team waiting. The words are sorted below, so the
  // order they are filed in never shows.
  const std::size_t blocks = std::max<std::size_t>(
      1, std::min<std::size_t>(items, static_cast<std::size_t>(threads) * blocks_per_thread));
  auto first_item = [&](std::size_t b) {
    return items / blocks * b + std::min<std::size_t>(b, items % blocks);
  };
  // counts[b][c], then the next free word of block b in range c.
  std::vector<std::vector<std::size_t>> next(blocks, std::vector<std::size_t>(coarse_count, 0));
  std::vector<std::size_t> range_start(coarse_count + 1, 0);
  LocalRegion failure;
  auto stopping = [&](int t) { return failure.stopped() || stop(t); };

#pragma omp parallel num_threads(threads)
  {
    const int t = thread_number();
    std::vector<std::uint64_t> keys;
    // take(hash, uid) for every key of every item of block b, until the build stops.
    auto each_key = [&](std::size_t b, auto &&take) {
      failure.attempt([&] {
        for (std::size_t x = first_item(b), hi = first_item(b + 1); x < hi; ++x) {
          if ((x & 1023) == 0 && stopping(t))
            return;
          keys.clear();
          const std::uint64_t uid = static_cast<std::uint32_t>(keys_of(x, keys));
          for (std::uint64_t h : keys)
            take(h, uid);
        }
      });
    };
    if (filter.active()) {
#pragma omp for schedule(static)
      for (std::size_t w = 0; w < filter.words(); ++w)
        filter.clear(w);
#pragma omp for schedule(dynamic, 1)
      for (std::size_t b = 0; b < blocks; ++b)
        each_key(b, [&](std::uint64_t h, std::uint64_t) { filter.add(h); });
    }
#pragma omp for schedule(dynamic, 1)
    for (std::size_t b = 0; b < blocks; ++b) {
      std::vector<std::size_t> &mine = next[b];
      each_key(b, [&](std::uint64_t h, std::uint64_t) {
        if (filter.keeps(h))
          ++mine[h >> (64 - coarse_bits)];
      });
    }
    // Each range's words, by block within it: sizes, their running sum, then each block's start.
#pragma omp for schedule(static)
    for (std::size_t c = 0; c < coarse_count; ++c) {
      std::size_t size = 0;
      for (std::size_t b = 0; b < blocks; ++b)
        size += next[b][c];
      range_start[c + 1] = size;
    }
#pragma omp single
    failure.attempt([&] {
      for (std::size_t c = 0; c < coarse_count; ++c)
        range_start[c + 1] += range_start[c];
      // Every word is filed below, each by the block that counted it.
      words.resize(range_start[coarse_count]);
    });
#pragma omp for schedule(static)
    for (std::size_t c = 0; c < coarse_count; ++c) {
      std::size_t at = range_start[c];
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t count = next[b][c];
        next[b][c] = at;
        at += count;
      }
    }
#pragma omp for schedule(dynamic, 1)
    for (std::size_t b = 0; b < blocks; ++b) {
      if (stopping(t))
        continue;
      std::vector<std::size_t> &mine = next[b];
      std::uint64_t *out = words.data();
      each_key(b, [&](std::uint64_t h, std::uint64_t uid) {
        if (filter.keeps(h))
          out[mine[h >> (64 - coarse_bits)]++] =
              (static_cast<std::uint64_t>(stored_bits(h)) << 32) | uid;
      });
    }
#pragma omp barrier
#pragma omp single
    failure.attempt([&] {
      filter.release();
      const std::size_t total = words.size();
      bits = coarse_bits;
      while (bits < coarse_bits + 32 && (std::size_t(words_per_slot) << (bits + 1)) <= total)
        ++bits;
      // Each range below writes the slots of its own; the last one ends them all.
      directory.resize((std::size_t(1) << bits) + 1);
      directory.back() = total;
      if (filtered && total > 0) {
        // A word for about four keys, in at most 2^20 words (may_hold's choice of a word).
        std::size_t size = 1;
        while (size < total / 4 && size < (std::size_t(1) << 20))
          size <<= 1;
        present.resize(size);
      }
    });
#pragma omp for schedule(static)
    for (std::size_t w = 0; w < present.size(); ++w)
      present[w] = 0;
    const int fine = bits - coarse_bits;
#pragma omp for schedule(dynamic, 16)
    for (std::size_t c = 0; c < coarse_count; ++c) {
      if (stopping(t)) {
        // A stopped build is never read, but its directory stays well defined: empty slots.
        if (directory.size() == (std::size_t(1) << bits) + 1)
          std::fill_n(directory.data() + (c << fine), std::size_t(1) << fine, range_start[c]);
        continue;
      }
      failure.attempt([&] {
        std::uint64_t *first = words.data() + range_start[c];
        std::uint64_t *last = words.data() + range_start[c + 1];
        std::sort(first, last);
        // directory[p] is the first word of slot p: the slots of range c begin at c << fine.
        const std::size_t base = c << fine;
        const std::size_t slots = std::size_t(1) << fine;
        std::size_t at = range_start[c];
        for (std::size_t f = 0; f < slots; ++f) {
          while (at < range_start[c + 1] && (fine == 0 ? 0 : (words[at] >> 32) >> (32 - fine)) < f)
            ++at;
          directory[base + f] = at;
        }
        // A word keeps the key's top 44 bits: the range's 12, then its stored 32.
        if (!present.empty()) {
          const std::uint64_t mask = present.size() - 1;
          for (const std::uint64_t *w = first; w != last; ++w) {
            const std::uint64_t v = (static_cast<std::uint64_t>(c) << 32) | (*w >> 32);
            __atomic_fetch_or(&present[v & mask], presence_bits(v), __ATOMIC_RELAXED);
          }
        }
      });
    }
  }
  failure.rethrow();
}

PostingIndex::Range PostingIndex::find(std::uint64_t hash, int after) const {
  if (words.empty())
    return {nullptr, nullptr};
  const int fine = bits - coarse_bits;
  const std::uint64_t s = stored_bits(hash);
  const std::size_t p = (static_cast<std::size_t>(hash >> (64 - coarse_bits)) << fine) |
                        static_cast<std::size_t>(fine == 0 ? 0 : s >> (32 - fine));
  const std::uint64_t *lo = words.data() + directory[p];
  const std::uint64_t *hi = words.data() + directory[p + 1];
  const std::uint64_t from = (s << 32) | (after < 0 ? 0 : static_cast<std::uint64_t>(after) + 1);
  const std::uint64_t *first = std::lower_bound(lo, hi, from);
  const std::uint64_t *last =
      std::partition_point(first, hi, [s](std::uint64_t w) { return (w >> 32) == s; });
  return {first, last};
}

void PostingIndex::find_many(const std::vector<std::uint64_t> &keys, int after,
                             std::vector<Range> &found) const {
  found.clear();
  if (words.empty())
    return;
#if defined(__GNUC__)
  const int fine = bits - coarse_bits;
  for (std::uint64_t h : keys) {
    if (!may_hold(h))
      continue;
    const std::size_t p = (static_cast<std::size_t>(h >> (64 - coarse_bits)) << fine) |
                          static_cast<std::size_t>(fine == 0 ? 0 : stored_bits(h) >> (32 - fine));
    __builtin_prefetch(words.data() + directory[p]);
  }
#endif
  found.reserve(keys.size());
  for (std::uint64_t h : keys) {
    if (!may_hold(h))
      continue;
    const Range r = find(h, after);
    if (r.first != r.second)
      found.push_back(r);
  }
}

// Deletion variants are keyed by a polynomial hash, sum of (byte + 1) x B^t over positions t
// (mod 2^64), passed through mix64 with the length and the salt. B is odd and so invertible:
// deleting position i of a string with prefix sums P gives P[i] + (P[n] - P[i + 1]) / B, so
// every variant costs a few multiplications, and equal strings hash alike whatever the path.
namespace {

constexpr std::uint64_t poly_base = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t inverse_of(std::uint64_t b) {
  std::uint64_t x = b; // Newton's iteration doubles the correct low bits each round
  for (int round = 0; round < 6; ++round)
    x *= 2 - b * x;
  return x;
}

constexpr std::uint64_t poly_inverse = inverse_of(poly_base);
static_assert(poly_base * poly_inverse == 1, "the base must be invertible");

inline std::uint64_t finish_variant(std::uint64_t raw, int len, std::uint64_t salt) {
  return mix64(raw ^ (static_cast<std::uint64_t>(len) * 0xD6E8FEB86659FD93ULL) ^ salt);
}

// Deletes `left` more positions, at start or later, of the string of `len` bytes whose prefix
// sums are P and bytes `text` (only entries from `start` on are read). Position i is skipped
// when it repeats the byte before it within the range: deleting i - 1 gives the same string and
// its continuations include all of i's. Positions past len - left cannot leave enough to delete.
void delete_hashed(const std::uint64_t *P, const char *text, int len, int start, int left,
                   std::uint64_t salt, DeletionScratch &scratch, int depth) {
  const std::uint64_t whole = P[len];
  for (int i = start; i <= len - left; ++i) {
    if (i > start && text[i] == text[i - 1])
      continue;
    if (left == 1) {
      scratch.hashes.push_back(
          finish_variant(P[i] + (whole - P[i + 1]) * poly_inverse, len - 1, salt));
      continue;
    }
    std::uint64_t *child = scratch.prefixes[depth + 1].data();
    char *child_text = &scratch.texts[depth + 1][0];
    child[i] = P[i];
    for (int j = i + 1; j < len; ++j) {
      child[j] = P[i] + (P[j + 1] - P[i + 1]) * poly_inverse;
      child_text[j - 1] = text[j];
    }
    child_text[len - 1] = '\0';
    delete_hashed(child, child_text, len - 1, i, left - 1, salt, scratch, depth + 1);
  }
}

} // namespace

void add_deletion_variants(const char *q, int q_len, int depth, std::uint64_t salt,
                           DeletionScratch &variants) {
  if (depth < 0 || depth > q_len)
    return;
  const std::size_t levels = static_cast<std::size_t>(depth) + 1;
  if (variants.prefixes.size() < levels) {
    variants.prefixes.resize(levels);
    variants.texts.resize(levels);
  }
  for (std::size_t l = 0; l < levels; ++l) {
    if (variants.prefixes[l].size() < static_cast<std::size_t>(q_len) + 1)
      variants.prefixes[l].resize(q_len + 1);
    if (variants.texts[l].size() < static_cast<std::size_t>(q_len) + 1)
      variants.texts[l].resize(q_len + 1);
  }
  std::uint64_t *P = variants.prefixes[0].data();
  const unsigned char *s = reinterpret_cast<const unsigned char *>(q);
  std::uint64_t power = 1;
  P[0] = 0;
  for (int t = 0; t < q_len; ++t) {
    P[t + 1] = P[t] + (static_cast<std::uint64_t>(s[t]) + 1) * power;
    power *= poly_base;
  }
  if (depth == 0) {
    variants.hashes.push_back(finish_variant(P[q_len], q_len, salt));
    return;
  }
  delete_hashed(P, q, q_len, 0, depth, salt, variants, 0);
}

ResidueProfile residue_profile(const char *text, int length) {
  ResidueProfile p;
  std::memset(p.bins, 0, sizeof p.bins);
  if (length > profile_max_length)
    return p;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  for (int j = 0; j < length; ++j)
    ++p.bins[s[j] & 31];
  return p;
}

void segment_keys(const char *q, const SegmentLayout &layout, std::vector<std::uint64_t> &keys) {
  const int segments = static_cast<int>(layout.segment_begin.size()) - 1;
  std::uint64_t segment_hash[32];
  char gathered[256];
  for (int s = 0; s < segments; ++s) {
    std::uint64_t h = 0x8F1BBCDCCA62C1D6ULL * static_cast<std::uint64_t>(s + 1);
    int filled = 0;
    for (int at = layout.segment_begin[s]; at < layout.segment_begin[s + 1]; ++at) {
      gathered[filled++] = q[layout.positions[at]];
      if (filled == static_cast<int>(sizeof gathered)) {
        h = mix64(h ^ hash_bytes(gathered, sizeof gathered));
        filled = 0;
      }
    }
    segment_hash[s] = mix64(h ^ hash_bytes(gathered, static_cast<std::size_t>(filled)));
  }
  for (std::size_t c = 0; c < layout.combos.size(); ++c) {
    std::uint64_t h = layout.salt ^ (static_cast<std::uint64_t>(c) * 0xA24BAED4963EE407ULL);
    for (std::uint32_t set = layout.combos[c]; set != 0; set &= set - 1)
      h = mix64(h ^ segment_hash[__builtin_ctz(set)]);
    keys.push_back(h);
  }
}

namespace {

// C(m, d), or a value above `neighbourhood_limit` once it passes it.
std::int64_t binomial_capped(int m, int d) {
  if (d < 0 || d > m)
    return 0;
  d = std::min(d, m - d);
  std::int64_t c = 1;
  for (int j = 1; j <= d; ++j) {
    c = c * (static_cast<std::int64_t>(m) - j + 1) / j;
    if (c > neighbourhood_limit)
      return neighbourhood_limit + 1;
  }
  return c;
}

constexpr int max_segments = 24;
constexpr int max_combos = 64;
// Rough cost of one key lookup in candidate checks.
constexpr double lookup_cost = 8.0;
constexpr std::size_t layout_sample = 4096;

// The segment layout of one bucket: the bits of agreement of each position (minus the log2 of
// the chance that two texts of the bucket share its byte, from an even sample of the bucket),
// split greedily into balanced segments, for the segment count of least expected cost.
SegmentLayout plan_segments(const std::vector<int> &bucket, int length, int budget,
                            const TextBuffer &seqs, std::uint64_t salt) {
  SegmentLayout layout;
  layout.budget = budget;
  layout.salt = salt;
  if (length <= budget) {
    layout.all_pairs = true;
    return layout;
  }
  const std::size_t step = std::max<std::size_t>(1, bucket.size() / layout_sample);
  std::vector<double> weight(length, 0.0);
  std::vector<std::uint32_t> counts(256);
  std::size_t sampled = 0;
  for (std::size_t x = 0; x < bucket.size(); x += step)
    ++sampled;
  for (int p = 0; p < length; ++p) {
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t x = 0; x < bucket.size(); x += step)
      ++counts[static_cast<unsigned char>(seqs.text(bucket[x])[p])];
    double agree = 0.0;
    for (std::uint32_t c : counts)
      agree += (static_cast<double>(c) / sampled) * (static_cast<double>(c) / sampled);
    // Constant positions in the sample keep a small weight, so they still spread over segments.
    weight[p] = std::max(1e-3, -std::log2(std::max(agree, 1e-12)));
  }
  std::vector<int> order(length);
  for (int p = 0; p < length; ++p)
    order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return weight[x] > weight[y]; });

  const double n = static_cast<double>(bucket.size());
  double best_cost = -1.0;
  for (int m = budget + 1; m <= std::min(std::min(length, max_segments), budget + 4); ++m) {
    if (binomial_capped(m, budget) > max_combos)
      break;
    std::vector<double> load(m, 0.0);
    std::vector<int> segment_of(length);
    for (int p : order) {
      const int s = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
      load[s] += weight[p];
      segment_of[p] = s;
    }
    std::vector<std::uint32_t> combos;
    double cost = 0.0;
    // Every set of m - budget segments, as bit sets in ascending order (Gosper's successor).
    const int r = m - budget;
    for (std::uint32_t set = (1u << r) - 1; set < (1u << m);) {
      double bits = 0.0;
      for (std::uint32_t rest = set; rest != 0; rest &= rest - 1)
        bits += load[__builtin_ctz(rest)];
      cost += lookup_cost + n * std::exp2(-bits);
      combos.push_back(set);
      const std::uint32_t low = set & (~set + 1), ripple = set + low;
      set = ripple | (((set ^ ripple) >> 2) / low);
    }
    if (best_cost >= 0.0 && cost >= best_cost)
      continue;
    best_cost = cost;
    layout.combos = combos;
    layout.positions.clear();
    layout.segment_begin.assign(1, 0);
    for (int s = 0; s < m; ++s) {
      for (int p = 0; p < length; ++p)
        if (segment_of[p] == s)
          layout.positions.push_back(p);
      layout.segment_begin.push_back(static_cast<int>(layout.positions.size()));
    }
  }
  // A budget too large for the segments leaves every pair of the bucket a candidate.
  if (layout.combos.empty())
    layout.all_pairs = true;
  return layout;
}

// Lengths up to this are bucketed through a count per length and block; longer ones (rare, and
// then sparse) through a map on one thread.
constexpr int dense_length_limit = 1 << 14;

// The uids uid_at(0) to uid_at(count - 1) by length, each bucket in that order: by_length[L]
// holds those of length L, for L up to `longest`. Each block of items counts its lengths, the
// counts become starts, and each block files its own, so the buckets never depend on the team.
template <class UidAt>
std::vector<std::vector<int>> by_length(std::size_t count, const UidAt &uid_at,
                                        const std::vector<int> &lengths, int longest) {
  std::vector<std::vector<int>> buckets(static_cast<std::size_t>(longest) + 1);
  const int team =
      team_for(default_team_request(), static_cast<std::int64_t>(count), 4 * items_per_thread);
  if (team == 1 || longest > dense_length_limit) {
    for (std::size_t x = 0; x < count; ++x) {
      const int uid = uid_at(x);
      buckets[lengths[uid]].push_back(uid);
    }
    return buckets;
  }
  const std::size_t blocks = static_cast<std::size_t>(team) * 4;
  const std::size_t width = static_cast<std::size_t>(longest) + 1;
  auto first_item = [&](std::size_t b) {
    return count / blocks * b + std::min<std::size_t>(b, count % blocks);
  };
  std::vector<std::size_t> at(blocks * width, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t *mine = &at[b * width];
    for (std::size_t x = first_item(b), hi = first_item(b + 1); x < hi; ++x)
      ++mine[lengths[uid_at(x)]];
  }
  for (std::size_t L = 0; L < width; ++L) {
    std::size_t size = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t here = at[b * width + L];
      at[b * width + L] = size;
      size += here;
    }
    buckets[L].resize(size);
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t *next = &at[b * width];
    for (std::size_t x = first_item(b), hi = first_item(b + 1); x < hi; ++x) {
      const int uid = uid_at(x);
      const int L = lengths[uid];
      buckets[L][next[L]++] = uid;
    }
  }
  return buckets;
}

// The longest of `lengths`, on every thread.
int longest_of(const std::vector<int> &lengths) {
  const std::int64_t count = static_cast<std::int64_t>(lengths.size());
  int longest = 0;
#pragma omp parallel for schedule(static) reduction(max                                            \
                                                    : longest)                                     \
    num_threads(team_for(default_team_request(), count, 4 * items_per_thread))
  for (std::int64_t u = 0; u < count; ++u)
    longest = std::max(longest, lengths[u]);
  return longest;
}

bool band_fits(int band, int budget) {
  if (budget < 0 || budget > max_indexed_budget)
    return false;
  return binomial_capped(band, std::min(band, budget)) <= neighbourhood_limit;
}

} // namespace

CandidateIndexes build_indexes(std::vector<std::vector<int>> &group_uids, const TextBuffer &seqs,
                               const std::vector<int> &lengths, double threshold,
                               MetricKind metric_kind, const BuildStop &stop,
                               const std::vector<int> &query_lengths) {
  const MetricDescription &metric = describe(metric_kind);
  CandidateIndexes ix;
  ix.metric = metric_kind;
  const std::size_t unique_count = lengths.size();
  // Entries of no group (queries whose labels the target lacks, when the queries are indexed)
  // are -1, so that they never meet an entry of a group; when every entry has one, group 0
  // needs no writes.
  std::size_t grouped = 0;
  for (const std::vector<int> &uids : group_uids)
    grouped += uids.size();
  const bool all_grouped = grouped == unique_count;
  ix.group_of.assign(unique_count, all_grouped ? 0 : -1);
  ix.groups.resize(group_uids.size());
  int longest = longest_of(lengths);
  for (std::size_t g = 0; g < group_uids.size(); ++g) {
    SequenceGroup &group = ix.groups[g];
    group.uids.swap(group_uids[g]);
    const std::vector<int> &uids = group.uids;
    const std::int64_t count = static_cast<std::int64_t>(uids.size());
    if (g > 0 || !all_grouped) {
#pragma omp parallel for schedule(static)                                                          \
    num_threads(team_for(default_team_request(), count, 4 * items_per_thread))
      for (std::int64_t x = 0; x < count; ++x)
        ix.group_of[uids[x]] = static_cast<int>(g);
    }
    if (longest > dense_length_limit) {
      for (int uid : uids)
        group.length_buckets[lengths[uid]].push_back(uid);
      continue;
    }
    std::vector<std::vector<int>> buckets = by_length(
        uids.size(), [&uids](std::size_t x) { return uids[x]; }, lengths, longest);
    for (std::size_t L = 0; L < buckets.size(); ++L)
      if (!buckets[L].empty())
        group.length_buckets.emplace_hint(group.length_buckets.end(), static_cast<int>(L),
                                          std::move(buckets[L]));
  }
  for (int q : query_lengths)
    longest = std::max(longest, q);
  if (metric.candidates == CandidateRule::length_window) {
    for (SequenceGroup &group : ix.groups) {
      for (const auto &bucket : group.length_buckets)
        group.packed_buckets[bucket.first] = pack_tcrdist_bucket(seqs, bucket.second, bucket.first);
    }
  }
  stage_done("length buckets");

  if (metric.candidates == CandidateRule::segments) {
    // One layout per bucket of two or more entries; the keys of all of them in one index.
    ix.hamming_layouts.resize(ix.groups.size());
    std::vector<std::pair<const SegmentLayout *, const std::vector<int> *>> indexed;
    for (std::size_t g = 0; g < ix.groups.size(); ++g) {
      for (const auto &bucket : ix.groups[g].length_buckets) {
        const int budget = budget_for_length(threshold, bucket.first);
        if (bucket.first == 0 || bucket.second.size() < 2 || budget < 0)
          continue;
        const std::uint64_t salt =
            mix64(group_salt(static_cast<int>(g)) ^ static_cast<std::uint64_t>(bucket.first));
        auto &layout = ix.hamming_layouts[g][bucket.first];
        layout = plan_segments(bucket.second, bucket.first, budget, seqs, salt);
        if (!layout.all_pairs)
          indexed.push_back({&layout, &bucket.second});
      }
    }
    std::vector<std::size_t> first_item(indexed.size() + 1, 0);
    for (std::size_t b = 0; b < indexed.size(); ++b)
      first_item[b + 1] = first_item[b] + indexed[b].second->size();
    ix.segment_postings.build(
        first_item.back(),
        [&](std::size_t item, std::vector<std::uint64_t> &keys) {
          const std::size_t b =
              std::upper_bound(first_item.begin(), first_item.end(), item) - first_item.begin() - 1;
          const int uid = (*indexed[b].second)[item - first_item[b]];
          segment_keys(seqs.text(uid), *indexed[b].first, keys);
          return uid;
        },
        stop, 0, !query_lengths.empty());
    stage_done("index build");
  }

  if (metric.candidates == CandidateRule::deletions) {
    DeletionBands &bands = ix.bands;
    bands.budget.resize(static_cast<std::size_t>(longest) + 1);
    bands.indexed.resize(static_cast<std::size_t>(longest) + 1);
    for (int L = 0; L <= longest; ++L) {
      bands.budget[L] = budget_for_length(threshold, L);
      bands.indexed[L] = band_fits(L, bands.budget[L]);
    }
    bands.uids_by_length = by_length(
        unique_count, [](std::size_t u) { return static_cast<int>(u); }, lengths, longest);
    // A group scans its buckets when a pair of its lengths falls in a band without an index:
    // the band of one of its lengths, or, for a query from outside, the band of any length up to
    // the group's longest query that lies within its budget of a shorter bucket.
    for (std::size_t g = 0; g < ix.groups.size(); ++g) {
      SequenceGroup &group = ix.groups[g];
      auto scan = [&](int L) {
        const int k = bands.budget[L];
        if (bands.indexed[L] || k < 0)
          return;
        group.scans_buckets = true;
        group.scan_reach = std::max(group.scan_reach, k);
      };
      for (const auto &bucket : group.length_buckets)
        scan(bucket.first);
      const int query_longest = g < query_lengths.size() ? query_lengths[g] : -1;
      if (group.length_buckets.empty())
        continue;
      for (int L = group.length_buckets.begin()->first + 1; L <= query_longest; ++L) {
        if (bands.indexed[L] || bands.budget[L] < 0)
          continue;
        const std::int64_t lowest = std::max<std::int64_t>(0, std::int64_t(L) - bands.budget[L]);
        const auto below = group.length_buckets.lower_bound(static_cast<int>(lowest));
        if (below != group.length_buckets.end() && below->first < L)
          scan(L);
      }
    }
    stage_done("length buckets");
  }
  if (metric.profile_screen) {
    ix.profiles.resize(unique_count);
    const std::int64_t count = static_cast<std::int64_t>(unique_count);
#pragma omp parallel for schedule(static)                                                          \
    num_threads(team_for(default_team_request(), count, items_per_thread))
    for (std::int64_t u = 0; u < count; ++u)
      ix.profiles[u] = residue_profile(seqs.text(static_cast<int>(u)), lengths[u]);
  }
  return ix;
}

DeletionPass build_deletion_pass(const CandidateIndexes &ix, int band, const TextBuffer &seqs,
                                 const std::vector<int> &lengths, const BuildStop &stop,
                                 bool self_search) {
  DeletionPass pass;
  pass.band = band;
  pass.variant_length = ix.bands.variant_length(band);
  std::vector<std::size_t> first_item(1, 0);
  std::vector<const std::vector<int> *> lists;
  for (int b = pass.variant_length; b <= band; ++b) {
    lists.push_back(&ix.bands.uids_by_length[b]);
    first_item.push_back(first_item.back() + lists.back()->size());
  }
  const int m = pass.variant_length;
  // At most C(b, b - m) variants of a text of length b.
  std::size_t variants = 0;
  if (self_search) {
    for (int b = m; b <= band; ++b) {
      double c = 1;
      for (int i = 0; i < b - m; ++i)
        c = c * (b - i) / (i + 1);
      variants += static_cast<std::size_t>(c + 0.5) * ix.bands.uids_by_length[b].size();
    }
    variants = std::max<std::size_t>(variants, 1);
  }
  pass.variants.build(
      first_item.back(),
      [&](std::size_t item, std::vector<std::uint64_t> &keys) {
        const std::size_t l =
            std::upper_bound(first_item.begin(), first_item.end(), item) - first_item.begin() - 1;
        const int uid = (*lists[l])[item - first_item[l]];
        thread_local DeletionScratch scratch;
        scratch.hashes.clear();
        add_deletion_variants(seqs.text(uid), lengths[uid], lengths[uid] - m,
                              group_salt(ix.group_of[uid]), scratch);
        keys.insert(keys.end(), scratch.hashes.begin(), scratch.hashes.end());
        return uid;
      },
      stop, variants, !self_search);
  return pass;
}
