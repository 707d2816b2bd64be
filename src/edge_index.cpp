// Building and reading the candidate indexes. Runs on R's thread: build_indexes files the keys
// of every unique entry of a target set (segment keys, or the hashes of its deletion
// neighbourhood) into sorted postings. The lookups (find, find_many, the key and variant hashes)
// run on the searching threads and only read the postings.

#include "edge_index.h"

#include "edge_pair_check.h"

#include <algorithm>
#include <cstring>

namespace {

// These three decide whether a group is indexed; an unindexed group is searched by length bucket.
constexpr int max_indexed_budget = 3;
constexpr std::int64_t neighbourhood_limit = 4096;
constexpr std::int64_t neighbourhood_abort = 1000000;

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

// Keys arrive in ascending uid order. They are distributed by the top bits of their hash
// (stable counting passes, which also yield the directory), then each small bucket is put in
// hash order by a stable insertion sort (or a sort on (hash, uid) when large), so the uids of
// one hash stay ascending.
void PostingIndex::build(std::vector<std::uint64_t> &key_hashes, std::vector<int> &key_uids) {
  const std::size_t n = key_hashes.size();
  int bits = 0;
  while (bits < 30 && (std::size_t(1) << (bits + 1)) <= n)
    ++bits;
  shift = 64 - bits;
  const std::size_t slot_count = std::size_t(1) << bits;
  auto prefix = [&](std::uint64_t h) {
    return bits == 0 ? std::size_t(0) : static_cast<std::size_t>(h >> shift);
  };
  // Scatter in two stable rounds: the top (up to) 12 bits across the whole array, then the
  // remaining bits within each coarse range, where the counts and writes stay in cache; the
  // second round fills the directory.
  const int coarse_bits = std::min(bits, 12);
  const int fine_bits = bits - coarse_bits;
  const std::size_t coarse_count = std::size_t(1) << coarse_bits;
  const std::size_t fine_count = std::size_t(1) << fine_bits;
  hashes.resize(n);
  uids.resize(n);
  directory.assign(slot_count + 1, n);
  std::vector<std::size_t> coarse_start(coarse_count + 1, 0);
  for (std::size_t e = 0; e < n; ++e)
    ++coarse_start[(prefix(key_hashes[e]) >> fine_bits) + 1];
  for (std::size_t c = 0; c < coarse_count; ++c)
    coarse_start[c + 1] += coarse_start[c];
  {
    std::vector<std::size_t> next(coarse_start.begin(), coarse_start.end() - 1);
    for (std::size_t e = 0; e < n; ++e) {
      const std::size_t to = next[prefix(key_hashes[e]) >> fine_bits]++;
      hashes[to] = key_hashes[e];
      uids[to] = key_uids[e];
    }
  }
  std::vector<std::size_t> fine_next(fine_count + 1);
  const std::size_t fine_mask = fine_count - 1;
  for (std::size_t c = 0; c < coarse_count; ++c) {
    const std::size_t lo = coarse_start[c], hi = coarse_start[c + 1];
    std::fill(fine_next.begin(), fine_next.end(), 0);
    for (std::size_t e = lo; e < hi; ++e)
      ++fine_next[(prefix(hashes[e]) & fine_mask) + 1];
    fine_next[0] = lo;
    for (std::size_t f = 0; f < fine_count; ++f)
      fine_next[f + 1] += fine_next[f];
    for (std::size_t f = 0; f < fine_count; ++f)
      directory[(c << fine_bits) + f] = fine_next[f];
    if (fine_bits == 0 || hi - lo < 2)
      continue;
    // key_hashes / key_uids serve as scratch for the coarse range.
    std::copy(hashes.begin() + lo, hashes.begin() + hi, key_hashes.begin());
    std::copy(uids.begin() + lo, uids.begin() + hi, key_uids.begin());
    for (std::size_t e = 0; e < hi - lo; ++e) {
      const std::size_t to = fine_next[prefix(key_hashes[e]) & fine_mask]++;
      hashes[to] = key_hashes[e];
      uids[to] = key_uids[e];
    }
  }
  std::vector<std::uint64_t>().swap(key_hashes);
  std::vector<int>().swap(key_uids);

  // Sort each bucket, drop repeated (hash, uid) pairs (two keys of one uid sharing a hash) and
  // close the gaps, moving the directory along.
  std::size_t kept = 0;
  for (std::size_t p = 0; p < slot_count; ++p) {
    const std::size_t lo = directory[p], hi = directory[p + 1];
    if (hi - lo > 64) {
      // Many keys sharing a hash need no moves; many distinct ones in one bucket go here.
      std::vector<std::pair<std::uint64_t, int>> bucket(hi - lo);
      for (std::size_t e = lo; e < hi; ++e)
        bucket[e - lo] = {hashes[e], uids[e]};
      std::sort(bucket.begin(), bucket.end());
      for (std::size_t e = lo; e < hi; ++e) {
        hashes[e] = bucket[e - lo].first;
        uids[e] = bucket[e - lo].second;
      }
    }
    for (std::size_t e = lo + 1; e < hi; ++e) {
      const std::uint64_t h = hashes[e];
      const int u = uids[e];
      std::size_t at = e;
      while (at > lo && hashes[at - 1] > h) {
        hashes[at] = hashes[at - 1];
        uids[at] = uids[at - 1];
        --at;
      }
      hashes[at] = h;
      uids[at] = u;
    }
    directory[p] = kept;
    const std::size_t first = kept;
    for (std::size_t e = lo; e < hi; ++e) {
      if (kept > first && hashes[kept - 1] == hashes[e] && uids[kept - 1] == uids[e])
        continue;
      hashes[kept] = hashes[e];
      uids[kept] = uids[e];
      ++kept;
    }
  }
  directory[slot_count] = kept;
  hashes.resize(kept);
  uids.resize(kept);
}

std::pair<const int *, const int *> PostingIndex::find(std::uint64_t hash) const {
  if (hashes.empty())
    return {nullptr, nullptr};
  const std::size_t p = shift >= 64 ? 0 : static_cast<std::size_t>(hash >> shift);
  const std::uint64_t *lo = hashes.data() + directory[p];
  const std::uint64_t *hi = hashes.data() + directory[p + 1];
  const std::uint64_t *first = std::lower_bound(lo, hi, hash);
  const std::uint64_t *last = first;
  while (last != hi && *last == hash)
    ++last;
  return {uids.data() + (first - hashes.data()), uids.data() + (last - hashes.data())};
}

void PostingIndex::find_many(const std::vector<std::uint64_t> &keys,
                             std::vector<std::pair<const int *, const int *>> &found) const {
  found.clear();
  if (hashes.empty())
    return;
  const std::size_t count = keys.size();
  auto slot = [&](std::uint64_t h) {
    return shift >= 64 ? std::size_t(0) : static_cast<std::size_t>(h >> shift);
  };
#if defined(__GNUC__)
  for (std::size_t e = 0; e < count; ++e)
    __builtin_prefetch(directory.data() + slot(keys[e]));
#endif
  found.resize(count);
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t p = slot(keys[e]);
    found[e] = {uids.data() + directory[p], uids.data() + directory[p + 1]};
#if defined(__GNUC__)
    __builtin_prefetch(hashes.data() + directory[p]);
#endif
  }
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint64_t *lo = hashes.data() + (found[e].first - uids.data());
    const std::uint64_t *hi = hashes.data() + (found[e].second - uids.data());
    const std::uint64_t *first = std::lower_bound(lo, hi, keys[e]);
    const std::uint64_t *last = first;
    while (last != hi && *last == keys[e])
      ++last;
    found[e] = {uids.data() + (first - hashes.data()), uids.data() + (last - hashes.data())};
#if defined(__GNUC__)
    if (first != last)
      __builtin_prefetch(found[e].first);
#endif
  }
}

void segment_key(const char *q, int q_len, const SegmentIndex &index, int s, std::string &key) {
  key.clear();
  key.push_back(static_cast<char>((s + 1) & 0xFF));
  const int start = index.segment_starts[s];
  if (start < q_len)
    key.append(q + start, std::min(index.segment_lengths[s], q_len - start));
}

// Deletion variants are keyed by a polynomial hash, sum of (byte + 1) x B^t over positions t
// (mod 2^64), passed through mix64 with the length. B is odd and so invertible: deleting
// position i of a string with prefix sums P gives P[i] + (P[n] - P[i + 1]) / B, so every
// variant costs a few multiplications, and equal strings hash alike whatever the path.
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

inline std::uint64_t finish_variant(std::uint64_t raw, int len) {
  return mix64(raw ^ (static_cast<std::uint64_t>(len) * 0xD6E8FEB86659FD93ULL));
}

// Visits the deletions at positions start, start + 1, ... of the string whose prefix sums are
// P[start..len], so that every set of up to `left` deleted positions of the original comes up
// exactly once: at most C(m, 1) + ... + C(m, d) hashes, the bound the size test checks. A
// string can still come up twice (deleting either of two equal neighbours); callers dedupe.
// Only P[j] for j >= start is read, and only those entries of the child's sums are written.
void delete_hashed(const std::uint64_t *P, int len, int start, int left, DeletionScratch &scratch,
                   int depth) {
  const std::uint64_t whole = P[len];
  for (int i = start; i < len; ++i) {
    scratch.hashes.push_back(finish_variant(P[i] + (whole - P[i + 1]) * poly_inverse, len - 1));
    if (left > 1 && i < len - 1) {
      std::vector<std::uint64_t> &child = scratch.prefixes[depth + 1];
      child[i] = P[i];
      for (int j = i + 1; j < len; ++j)
        child[j] = P[i] + (P[j + 1] - P[i + 1]) * poly_inverse;
      delete_hashed(child.data(), len - 1, i, left - 1, scratch, depth + 1);
    }
  }
}

} // namespace

std::uint64_t variant_hash(const char *q, int q_len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(q);
  std::uint64_t raw = 0, power = 1;
  for (int t = 0; t < q_len; ++t) {
    raw += (static_cast<std::uint64_t>(s[t]) + 1) * power;
    power *= poly_base;
  }
  return finish_variant(raw, q_len);
}

void add_deletion_variants(const char *q, int q_len, int d, DeletionScratch &variants) {
  if (d <= 0 || q_len <= 0)
    return;
  const std::size_t levels = static_cast<std::size_t>(std::min(d, q_len)) + 1;
  if (variants.prefixes.size() < levels)
    variants.prefixes.resize(levels);
  for (auto &level : variants.prefixes)
    if (level.size() < static_cast<std::size_t>(q_len) + 1)
      level.resize(q_len + 1);
  std::uint64_t *P = variants.prefixes[0].data();
  const unsigned char *s = reinterpret_cast<const unsigned char *>(q);
  std::uint64_t power = 1;
  P[0] = 0;
  for (int t = 0; t < q_len; ++t) {
    P[t + 1] = P[t] + (static_cast<std::uint64_t>(s[t]) + 1) * power;
    power *= poly_base;
  }
  delete_hashed(P, q_len, 0, std::min(d, q_len), variants, 0);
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

namespace {

// 1 + C(m, 1) + ... + C(m, d) bounds the deletion neighbourhood of a sequence of m bytes; the
// sum stops growing once it passes `neighbourhood_abort`, so no term can wrap.
std::int64_t neighbourhood_bound(int m, int d) {
  std::int64_t c = 1, total = 1;
  for (int j = 1; j <= d && total <= neighbourhood_abort; ++j) {
    c = c * (static_cast<std::int64_t>(m) - j + 1) / j;
    total += c;
  }
  return total;
}

bool neighbourhood_fits(int m, int d) {
  const std::int64_t total = neighbourhood_bound(m, d);
  return total <= neighbourhood_abort && total <= neighbourhood_limit;
}

void build_segment_index(const std::vector<int> &bucket, int length, int budget,
                         const UniqueSequences &seqs, SegmentIndex &index) {
  if (length <= budget) {
    index.all_pairs = true;
    return;
  }
  if (budget < 0)
    return; // no segments: no candidates
  const int count = budget + 1;
  const int base = length / count, rem = length % count;
  index.segment_count = count;
  index.segment_starts.resize(count);
  index.segment_lengths.resize(count);
  for (int s = 0, at = 0; s < count; ++s) {
    index.segment_starts[s] = at;
    index.segment_lengths[s] = base + (s < rem ? 1 : 0);
    at += index.segment_lengths[s];
  }
  std::vector<std::uint64_t> hashes;
  std::vector<int> uids;
  hashes.reserve(bucket.size() * static_cast<std::size_t>(count));
  uids.reserve(hashes.capacity());
  std::string key;
  for (int uid : bucket) {
    for (int s = 0; s < count; ++s) {
      segment_key(seqs.text(uid), length, index, s, key);
      hashes.push_back(hash_bytes(key.data(), key.size()));
      uids.push_back(uid);
    }
  }
  index.keys.build(hashes, uids);
}

void build_deletion_index(const SequenceGroup &group,
                          const UniqueSequences &seqs, const std::vector<int> &lengths,
                          const std::function<void()> &check_interrupt, DeletionIndex &index) {
  const int budget = group.edit_budget;
  if (budget < 0 || budget > max_indexed_budget)
    return;
  // A pair within k edits keeps a common subsequence after at most k deletions on each side, a
  // transposed pair losing one of its two bytes on both sides, so k deletions serve every metric.
  if (!neighbourhood_fits(group.longest_length, budget))
    return;
  const int d = budget;
  index.enabled = true;
  index.deletions = d;
  std::vector<std::uint64_t> hashes;
  std::vector<int> uids;
  std::size_t keys = 0;
  for (int uid : group.uids)
    keys += neighbourhood_bound(lengths[uid], d);
  hashes.reserve(keys);
  uids.reserve(keys);
  // The postings drop a uid filed twice under one hash, so repeats need no set here.
  DeletionScratch scratch;
  std::size_t done = 0;
  for (int uid : group.uids) {
    // This runs on R's thread, so the caller's check may throw; RAII releases what was built.
    if ((++done & 1023) == 0)
      check_interrupt();
    const char *s = seqs.text(uid);
    scratch.hashes.clear();
    scratch.hashes.push_back(variant_hash(s, lengths[uid]));
    add_deletion_variants(s, lengths[uid], d, scratch);
    hashes.insert(hashes.end(), scratch.hashes.begin(), scratch.hashes.end());
    uids.insert(uids.end(), scratch.hashes.size(), uid);
  }
  index.variants.build(hashes, uids);
}

} // namespace

CandidateIndexes build_indexes(std::vector<std::vector<int>> &group_uids,
                               const UniqueSequences &seqs, const std::vector<int> &lengths,
                               double threshold, MetricKind metric_kind,
                               const std::function<void()> &check_interrupt) {
  const MetricDescription &metric = describe(metric_kind);
  CandidateIndexes ix;
  const std::size_t unique_count = lengths.size();
  ix.group_of.assign(unique_count, 0);
  ix.groups.resize(group_uids.size());
  for (std::size_t g = 0; g < group_uids.size(); ++g) {
    SequenceGroup &group = ix.groups[g];
    group.uids.swap(group_uids[g]);
    for (int uid : group.uids) {
      ix.group_of[uid] = static_cast<int>(g);
      group.length_buckets[lengths[uid]].push_back(uid);
      group.longest_length = std::max(group.longest_length, lengths[uid]);
    }
    group.edit_budget = budget_for_length(threshold, group.longest_length);
  }

  if (metric.candidates == CandidateRule::segments) {
    ix.hamming_tables.resize(ix.groups.size());
    for (std::size_t g = 0; g < ix.groups.size(); ++g) {
      for (const auto &bucket : ix.groups[g].length_buckets) {
        if (bucket.first == 0 || bucket.second.size() < 2)
          continue;
        SegmentIndex index;
        build_segment_index(bucket.second, bucket.first, budget_for_length(threshold, bucket.first),
                            seqs, index);
        ix.hamming_tables[g].emplace(bucket.first, std::move(index));
      }
    }
  }

  ix.deletion_indexes.resize(ix.groups.size());
  if (metric.candidates == CandidateRule::deletions) {
    for (std::size_t g = 0; g < ix.groups.size(); ++g)
      build_deletion_index(ix.groups[g], seqs, lengths, check_interrupt,
                           ix.deletion_indexes[g]);
  }
  if (metric.profile_screen) {
    ix.profiles.resize(unique_count);
    for (std::size_t u = 0; u < unique_count; ++u)
      ix.profiles[u] = residue_profile(seqs.text(static_cast<int>(u)), lengths[u]);
  }
  return ix;
}
