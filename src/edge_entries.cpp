// Merging a set of sequences into unique entries, called on R's thread: label pairs become group
// numbers through one hash map, and texts with their group through open addressing over 64-bit
// hashes, compared byte for byte on a hash match, in regions over partitions of the hashes.
// The workers read the texts and write only their own blocks, partitions and entries.

#include "edge_entries.h"

#include "team_policy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

struct TextRef {
  const char *p;
  int len;
};

inline TextRef text_at(const TextsView *texts, std::size_t i) {
  if (texts == nullptr)
    return {"", 0};
  return {texts->text(i), texts->length(i)};
}

} // namespace

std::vector<int> LabelGroups::assign(const TextsView *labels1, const TextsView *labels2, int n) {
  std::vector<int> group_of_position;
  if (labels1 == nullptr && labels2 == nullptr) {
    if (count_ == 0)
      count_ = 1;
    return group_of_position;
  }
  group_of_position.resize(n);
  std::string key;
  for (int i = 0; i < n; ++i) {
    const TextRef l1 = text_at(labels1, i), l2 = text_at(labels2, i);
    key.assign(reinterpret_cast<const char *>(&l1.len), sizeof l1.len);
    key.append(l1.p, l1.len);
    key.append(l2.p, l2.len);
    auto ins = ids_.emplace(key, count_);
    if (ins.second)
      ++count_;
    group_of_position[i] = ins.first->second;
  }
  return group_of_position;
}

namespace {

// Positions that justify one more thread in the merge.
constexpr std::int64_t positions_per_thread = 1 << 15;

// The merge's positions are dealt in this many blocks per thread of the team asked for, whatever
// team then runs, so the blocks (and the order within each partition) never depend on it.
constexpr int blocks_per_thread = 4;

inline std::size_t table_capacity(std::int64_t count) {
  std::size_t cap = 2;
  while (cap < 2 * static_cast<std::size_t>(count))
    cap <<= 1;
  return cap;
}

} // namespace

// Positions are hashed on every thread and dealt by the top bits of their hash into partitions,
// in position order within each; each partition finds the first position of each text of its
// own through an open-addressing table of its own, so the partitions run on any thread. The
// first positions, in input order, are the entries.
UniqueEntries merge_entries(const TextsView &sequences, const std::vector<int> &group_of_position,
                            const std::vector<int> &group_index, int group_count, int n) {
  UniqueEntries out;
  const int team = team_for(default_team_request(), n, positions_per_thread);
  const int blocks = std::max(1, std::min(n, team * blocks_per_thread));
  // About a thousand positions a partition, and at most 1024 partitions.
  int bits = 0;
  while (bits < 10 && (static_cast<std::int64_t>(n) >> (bits + 10)) > 0)
    ++bits;
  const int partitions = 1 << bits;
  const auto block_begin = [&](int b) {
    return static_cast<int>(static_cast<std::int64_t>(n) * b / blocks);
  };
  const auto group_at = [&](int i) { return group_of_position.empty() ? 0 : group_of_position[i]; };
  const auto partition_of = [&](std::uint64_t h) {
    return bits == 0 ? 0 : static_cast<int>(h >> (64 - bits));
  };

  std::vector<std::uint64_t> hash(static_cast<std::size_t>(n));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(blocks) * partitions, 0);
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    std::int64_t *count = &counts[static_cast<std::size_t>(b) * partitions];
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i) {
      const TextRef s = text_at(&sequences, static_cast<std::size_t>(i));
      hash[i] = mix64(hash_bytes(s.p, static_cast<std::size_t>(s.len)) ^
                      (static_cast<std::uint64_t>(group_at(i)) * 0x9E3779B97F4A7C15ULL));
      ++count[partition_of(hash[i])];
    }
  }
  // Each partition's positions by block, so in position order; counts become the starts.
  std::vector<std::int64_t> part_start(static_cast<std::size_t>(partitions) + 1, 0);
  std::vector<std::size_t> slot_start(static_cast<std::size_t>(partitions) + 1, 0);
  {
    std::int64_t at = 0;
    for (int p = 0; p < partitions; ++p) {
      part_start[p] = at;
      for (int b = 0; b < blocks; ++b) {
        std::int64_t &c = counts[static_cast<std::size_t>(b) * partitions + p];
        const std::int64_t here = c;
        c = at;
        at += here;
      }
      slot_start[p + 1] = slot_start[p] + table_capacity(at - part_start[p]);
    }
    part_start[partitions] = at;
  }
  std::vector<int> order(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    std::int64_t *next = &counts[static_cast<std::size_t>(b) * partitions];
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      order[next[partition_of(hash[i])]++] = i;
  }
  std::vector<std::int64_t>().swap(counts);

  // first[i]: the first position with the text and group of position i.
  std::vector<int> first(static_cast<std::size_t>(n));
  {
    std::vector<int> slots(slot_start[partitions], -1);
#pragma omp parallel for schedule(dynamic, 4) num_threads(team)
    for (int p = 0; p < partitions; ++p) {
      int *table = slots.data() + slot_start[p];
      const std::size_t mask = slot_start[p + 1] - slot_start[p] - 1;
      for (std::int64_t k = part_start[p]; k < part_start[p + 1]; ++k) {
        const int i = order[k];
        const TextRef s = text_at(&sequences, static_cast<std::size_t>(i));
        const std::uint64_t h = hash[i];
        const int g = group_at(i);
        std::size_t at = h & mask;
        int found = i;
        while (table[at] >= 0) {
          const int e = table[at];
          const TextRef t = text_at(&sequences, static_cast<std::size_t>(e));
          if (hash[e] == h && group_at(e) == g && t.len == s.len &&
              std::memcmp(t.p, s.p, static_cast<std::size_t>(s.len)) == 0) {
            found = e;
            break;
          }
          at = (at + 1) & mask;
        }
        if (found == i)
          table[at] = i;
        first[i] = found;
      }
    }
  }
  std::vector<int>().swap(order);
  std::vector<std::uint64_t>().swap(hash);

  // Entries are the first positions, numbered in input order: a count per block, its prefix,
  // then each block numbers its own.
  std::vector<int> block_entries(static_cast<std::size_t>(blocks) + 1, 0);
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    int c = 0;
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      c += first[i] == i;
    block_entries[b + 1] = c;
  }
  for (int b = 0; b < blocks; ++b)
    block_entries[b + 1] += block_entries[b];
  const int unique_count = block_entries[blocks];
  std::vector<int> entry_of(static_cast<std::size_t>(n));
  std::vector<int> position_of(static_cast<std::size_t>(unique_count));
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    int u = block_entries[b];
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      if (first[i] == i) {
        entry_of[i] = u;
        position_of[u++] = i;
      }
  }
  // A copy's first position comes before it, so its entry is known once every block is done.
#pragma omp parallel for schedule(static) num_threads(team)
  for (int i = 0; i < n; ++i)
    if (first[i] != i)
      entry_of[i] = entry_of[first[i]];
  std::vector<int>().swap(first);

  // The unique texts, one copy each, in entry order.
  out.lengths.resize(static_cast<std::size_t>(unique_count));
  out.seqs.offsets.resize(static_cast<std::size_t>(unique_count) + 1);
  out.seqs.offsets[0] = 0;
  for (int u = 0; u < unique_count; ++u) {
    const int len = sequences.length(static_cast<std::size_t>(position_of[u]));
    out.lengths[u] = len;
    out.seqs.offsets[u + 1] = out.seqs.offsets[u] + len;
  }
  out.seqs.bytes.resize(static_cast<std::size_t>(out.seqs.offsets[unique_count]));
  std::vector<int> entry_group(static_cast<std::size_t>(unique_count));
#pragma omp parallel for schedule(static) num_threads(team)
  for (int u = 0; u < unique_count; ++u) {
    const TextRef s = text_at(&sequences, static_cast<std::size_t>(position_of[u]));
    if (s.len > 0)
      std::memcpy(&out.seqs.bytes[static_cast<std::size_t>(out.seqs.offsets[u])], s.p,
                  static_cast<std::size_t>(s.len));
    entry_group[u] = group_at(position_of[u]);
  }
  std::vector<int>().swap(position_of);

  out.members.offsets.assign(static_cast<std::size_t>(unique_count) + 1, 0);
  for (int i = 0; i < n; ++i)
    ++out.members.offsets[entry_of[i] + 1];
  for (int u = 0; u < unique_count; ++u)
    out.members.offsets[u + 1] += out.members.offsets[u];
  out.members.positions.resize(n);
  {
    std::vector<std::size_t> next(out.members.offsets.begin(), out.members.offsets.end() - 1);
    for (int i = 0; i < n; ++i)
      out.members.positions[next[entry_of[i]]++] = i;
  }

  out.group_uids.resize(static_cast<std::size_t>(group_count));
  out.group_of_uid.resize(static_cast<std::size_t>(unique_count));
  for (int u = 0; u < unique_count; ++u) {
    const int index = group_index[entry_group[u]];
    out.group_of_uid[u] = index;
    if (index >= 0)
      out.group_uids[index].push_back(u);
  }
  return out;
}
