// Merging a set of sequences into unique entries, on R's thread: label pairs become group
// numbers through one hash map, and texts with their group through open addressing over 64-bit
// hashes, compared byte for byte on a hash match. Nothing here is shared with other threads.

#include "edge_entries.h"

#include <algorithm>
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

UniqueEntries merge_entries(const TextsView &sequences, const std::vector<int> &group_of_position,
                            const std::vector<int> &group_index, int group_count, int n) {
  UniqueEntries out;
  std::vector<int> entry_group;
  std::vector<std::uint64_t> entry_hash;
  std::vector<int> entry_of(n);
  std::size_t cap = 16;
  while (cap < 2 * static_cast<std::size_t>(n))
    cap <<= 1;
  std::vector<int> slots(cap, -1);
  const std::size_t mask = cap - 1;
  for (int i = 0; i < n; ++i) {
    const TextRef s = text_at(&sequences, i);
    const int g = group_of_position.empty() ? 0 : group_of_position[i];
    const std::uint64_t h = mix64(hash_bytes(s.p, static_cast<std::size_t>(s.len)) ^
                                  (static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ULL));
    std::size_t at = h & mask;
    int uid = -1;
    while (slots[at] >= 0) {
      const int e = slots[at];
      if (entry_hash[e] == h && entry_group[e] == g && out.lengths[e] == s.len &&
          std::memcmp(out.seqs.text(e), s.p, static_cast<std::size_t>(s.len)) == 0) {
        uid = e;
        break;
      }
      at = (at + 1) & mask;
    }
    if (uid < 0) {
      uid = static_cast<int>(out.lengths.size());
      slots[at] = uid;
      out.seqs.append(s.p, static_cast<std::size_t>(s.len));
      out.lengths.push_back(s.len);
      entry_group.push_back(g);
      entry_hash.push_back(h);
    }
    entry_of[i] = uid;
  }
  std::vector<int>().swap(slots);

  const std::size_t unique_count = out.lengths.size();
  out.members.offsets.assign(unique_count + 1, 0);
  for (int i = 0; i < n; ++i)
    ++out.members.offsets[entry_of[i] + 1];
  for (std::size_t u = 0; u < unique_count; ++u)
    out.members.offsets[u + 1] += out.members.offsets[u];
  out.members.positions.resize(n);
  {
    std::vector<std::size_t> next(out.members.offsets.begin(), out.members.offsets.end() - 1);
    for (int i = 0; i < n; ++i)
      out.members.positions[next[entry_of[i]]++] = i;
  }

  out.group_uids.resize(static_cast<std::size_t>(group_count));
  out.group_of_uid.resize(unique_count);
  for (std::size_t u = 0; u < unique_count; ++u) {
    const int index = group_index[entry_group[u]];
    out.group_of_uid[u] = index;
    if (index >= 0)
      out.group_uids[index].push_back(static_cast<int>(u));
  }
  return out;
}
