// Merging a set of sequences into unique entries, called on R's thread: label pairs become group
// numbers through one hash map, and texts with their group through open addressing over 64-bit
// hashes, compared byte for byte on a hash match, in regions over partitions of the hashes.
// The workers read the texts and write only their own blocks, partitions and entries.

#include "edge_entries.h"

#include "edge_vectors.h"
#include "region_failure.h"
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

  LargeFillVector<std::uint64_t> hash(static_cast<std::size_t>(n));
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
  LargeFillVector<int> order(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    std::int64_t *next = &counts[static_cast<std::size_t>(b) * partitions];
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      order[next[partition_of(hash[i])]++] = i;
  }
  std::vector<std::int64_t>().swap(counts);

  // first[i]: the first position with the text and group of position i.
  LargeFillVector<int> first(static_cast<std::size_t>(n));
  {
    LargeFillVector<int> slots(slot_start[partitions]); // each partition clears its own table
#pragma omp parallel for schedule(dynamic, 4) num_threads(team)
    for (int p = 0; p < partitions; ++p) {
      int *table = slots.data() + slot_start[p];
      const std::size_t mask = slot_start[p + 1] - slot_start[p] - 1;
      std::fill_n(table, mask + 1, -1);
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
              same_bytes(t.p, s.p, static_cast<std::size_t>(s.len))) {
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
  LargeFillVector<int>().swap(order);
  LargeFillVector<std::uint64_t>().swap(hash);

  // Entries are the first positions, numbered in input order: a count per block, its prefix,
  // then each block numbers its own. Each block also keeps its copies (later positions of an
  // entry), in position order, and the bytes of its entries' texts.
  std::vector<int> block_entries(static_cast<std::size_t>(blocks) + 1, 0);
  std::vector<std::vector<int>> block_copies(static_cast<std::size_t>(blocks));
  std::vector<std::int64_t> block_bytes(static_cast<std::size_t>(blocks) + 1, 0);
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    int c = 0;
    std::int64_t bytes = 0;
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i) {
      if (first[i] == i) {
        ++c;
        bytes += sequences.length(static_cast<std::size_t>(i));
      } else {
        block_copies[b].push_back(i);
      }
    }
    block_entries[b + 1] = c;
    block_bytes[b + 1] = bytes;
  }
  for (int b = 0; b < blocks; ++b) {
    block_entries[b + 1] += block_entries[b];
    block_bytes[b + 1] += block_bytes[b];
  }
  const int unique_count = block_entries[blocks];
  LargeFillVector<int> entry_of(static_cast<std::size_t>(n));
  // The result's arrays are zeroed as they grow, each on a thread of its own: that first touch
  // of their pages is most of the cost of the merge's last steps.
  {
    const std::size_t entries = static_cast<std::size_t>(unique_count);
    LocalRegion region;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int array = 0; array < 6; ++array) {
      region.attempt([&] {
        switch (array) {
        case 0:
          out.seqs.bytes.resize(static_cast<std::size_t>(block_bytes[blocks]));
          break;
        case 1:
          out.seqs.offsets.resize(entries + 1);
          break;
        case 2:
          out.members.offsets.resize(entries + 1);
          break;
        case 3:
          out.members.positions.resize(static_cast<std::size_t>(n));
          break;
        case 4:
          out.lengths.resize(entries);
          break;
        default:
          out.group_of_uid.resize(entries);
          break;
        }
      });
    }
    region.rethrow();
  }
  out.seqs.offsets[0] = 0;
  out.members.offsets[0] = 0;
  // The unique texts, one copy each, in entry order, with their lengths and label groups.
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    int u = block_entries[b];
    std::int64_t at = block_bytes[b];
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      if (first[i] == i) {
        entry_of[i] = u;
        const TextRef s = text_at(&sequences, static_cast<std::size_t>(i));
        if (s.len > 0)
          std::memcpy(&out.seqs.bytes[static_cast<std::size_t>(at)], s.p,
                      static_cast<std::size_t>(s.len));
        at += s.len;
        out.lengths[u] = s.len;
        out.seqs.offsets[u + 1] = at;
        out.group_of_uid[u] = group_index[group_at(i)];
        // Members are counted one each here; the copies add theirs below.
        out.members.offsets[u + 1] = 1;
        ++u;
      }
  }
  // A copy's first position comes before it, so its entry is known once every block is done;
  // the copies are counted with their entries in any order, then the counts summed.
  std::vector<std::size_t> block_sums(static_cast<std::size_t>(team) + 1);
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b)
    for (int i : block_copies[b]) {
      const int u = entry_of[first[i]];
      entry_of[i] = u;
#pragma omp atomic
      ++out.members.offsets[u + 1];
    }
  running_sums(out.members.offsets.data(), out.members.offsets.size(), block_sums, team);
  // Each entry's first position, then its copies; first[p] of a first position p, no longer
  // needed as such, becomes the slot of its entry's next copy.
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b) {
    for (int i = block_begin(b), end = block_begin(b + 1); i < end; ++i)
      if (first[i] == i) {
        out.members.positions[out.members.offsets[entry_of[i]]] = i;
        first[i] = 1;
      }
  }
  // The copies take their slots in any order, so each entry's copies are then sorted by
  // position, which makes the lists the same for every team.
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int b = 0; b < blocks; ++b)
    for (int i : block_copies[b]) {
      const int p = first[i];
      int k;
#pragma omp atomic capture
      k = first[p]++;
      out.members.positions[out.members.offsets[entry_of[p]] + static_cast<std::size_t>(k)] = i;
    }
#pragma omp parallel for schedule(dynamic, 4096) num_threads(team)
  for (int u = 0; u < unique_count; ++u) {
    const std::size_t copies_begin = out.members.offsets[u] + 1,
                      copies_end = out.members.offsets[u + 1];
    if (copies_end > copies_begin + 1)
      std::sort(out.members.positions.begin() + static_cast<std::ptrdiff_t>(copies_begin),
                out.members.positions.begin() + static_cast<std::ptrdiff_t>(copies_end));
  }
  std::vector<std::vector<int>>().swap(block_copies);
  LargeFillVector<int>().swap(first);

  out.group_uids.resize(static_cast<std::size_t>(group_count));
  if (group_of_position.empty()) {
    // One label group: every entry is filed under the index of group 0, if any.
    if (unique_count > 0 && group_index[0] >= 0) {
      std::vector<int> &uids = out.group_uids[group_index[0]];
      uids.resize(static_cast<std::size_t>(unique_count));
#pragma omp parallel for schedule(static) num_threads(team)
      for (int u = 0; u < unique_count; ++u)
        uids[u] = u;
    }
  } else {
    for (int u = 0; u < unique_count; ++u) {
      const int index = out.group_of_uid[u];
      if (index >= 0)
        out.group_uids[index].push_back(u);
    }
  }
  return out;
}
