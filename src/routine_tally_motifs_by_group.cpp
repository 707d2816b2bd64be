// Motif counts per group: for every group of sequences, every k-mer of each requested length
// (and, on request, its k masked variants) with its count within the group. R's thread copies
// the texts and lists each group's members; one OpenMP region hands the groups out one at a
// time, and the worker that takes a group counts its motifs in a table of its own and sorts
// the counted motifs, touching nothing shared but that group's own row slot. Rows come out by
// group, then by k, then in the motifs' byte order, whatever the number of threads.

#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

// Motifs of up to seven bytes are packed big-endian into one word, so that ordering the words
// of one length orders the motifs byte-wise; longer ones are kept as strings.
constexpr int max_packed_length = 7;

struct GroupRows {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> packed; // (k << 56 | motif, count)
  std::vector<std::pair<std::string, std::uint64_t>> long_motifs;
};

struct TallyPlan {
  const TextBuffer *texts;
  std::vector<int> lengths; // ascending, distinct, all >= 1
  bool masked;
  unsigned char mask;
  std::vector<int> member_start; // group g's members are members[member_start[g] ...]
  std::vector<int> members;
};

template <class Key>
void count_runs(std::vector<Key> &keys, std::vector<std::pair<Key, std::uint64_t>> &out) {
  std::sort(keys.begin(), keys.end());
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t b = a + 1;
    while (b < keys.size() && keys[b] == keys[a])
      ++b;
    out.emplace_back(keys[a], b - a);
    a = b;
  }
}

// One worker's counter of packed motifs, reused from group to group: open addressing with
// linear probing, at most half full, emptied by visiting only the slots the last group used.
class GroupCounter {
public:
  // Starts small and doubles when half full, so that a table holds little more than its
  // distinct motifs and its probes stay in cache; a small group uses a prefix of the slots
  // a larger one grew. Slots beyond the prefix are always empty.
  void reset() {
    if (slots_.size() < min_capacity)
      slots_.assign(min_capacity, Slot());
    set_capacity(min_capacity);
    used_.clear();
  }

  void add(std::uint64_t key) { ++value(key); } // key != 0

  // The count slot of `key` (0 when it has just been inserted).
  std::uint64_t &value(std::uint64_t key) {
    std::size_t i = find(key);
    if (slots_[i].key == 0) {
      if (2 * (used_.size() + 1) > mask_ + 1) {
        grow();
        i = find(key);
      }
      slots_[i].key = key;
      used_.push_back(i);
    }
    return slots_[i].count;
  }

  // Appends the counted keys in key order and empties the counter.
  void take_sorted(std::vector<std::pair<std::uint64_t, std::uint64_t>> &out) {
    const std::size_t first = out.size();
    for (std::size_t i : used_) {
      out.emplace_back(slots_[i].key, slots_[i].count);
      slots_[i] = Slot();
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    used_.clear();
  }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };
  static constexpr std::size_t min_capacity = 1024; // 16 KB: stays in the first-level cache

  // The slot holding `key`, or the empty slot where it belongs.
  std::size_t find(std::uint64_t key) const {
    std::size_t i = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (slots_[i].key != key && slots_[i].key != 0)
      i = (i + 1) & mask_;
    return i;
  }

  void set_capacity(std::size_t capacity) {
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
  }

  void grow() {
    std::vector<Slot> kept;
    kept.reserve(used_.size());
    for (std::size_t i : used_) {
      kept.push_back(slots_[i]);
      slots_[i] = Slot();
    }
    const std::size_t capacity = 2 * (mask_ + 1);
    if (capacity > slots_.size())
      slots_.resize(capacity);
    set_capacity(capacity);
    used_.clear();
    for (const Slot &slot : kept) {
      const std::size_t i = find(slot.key);
      slots_[i] = slot;
      used_.push_back(i);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
  int shift_ = 58;
};

void tally_packed(const TallyPlan &plan, int g, int k, GroupCounter &counter, GroupRows &rows) {
  counter.reset();
  // The length in the top byte keeps every key non-zero and orders the lengths.
  const std::uint64_t tag = static_cast<std::uint64_t>(k) << 56;
  const std::uint64_t keep = (1ULL << (8 * k)) - 1;
  for (int m = plan.member_start[g]; m < plan.member_start[g + 1]; ++m) {
    const int s = plan.members[m];
    const unsigned char *text = reinterpret_cast<const unsigned char *>(plan.texts->text(s));
    const int len = plan.texts->length(s);
    std::uint64_t window = 0;
    for (int p = 0; p < len; ++p) {
      window = ((window << 8) | text[p]) & keep;
      if (p + 1 < k)
        continue;
      counter.add(tag | window);
      if (!plan.masked)
        continue;
      for (int j = 0; j < k; ++j) {
        const int shift = 8 * (k - 1 - j);
        counter.add(tag | (window & ~(0xFFULL << shift)) |
                    (static_cast<std::uint64_t>(plan.mask) << shift));
      }
    }
  }
  counter.take_sorted(rows.packed);
}

void tally_long(const TallyPlan &plan, int g, int k, std::vector<std::string> &keys,
                GroupRows &rows) {
  keys.clear();
  for (int m = plan.member_start[g]; m < plan.member_start[g + 1]; ++m) {
    const int s = plan.members[m];
    const char *text = plan.texts->text(s);
    const int len = plan.texts->length(s);
    for (int p = 0; p + k <= len; ++p) {
      keys.emplace_back(text + p, k);
      if (!plan.masked)
        continue;
      for (int j = 0; j < k; ++j) {
        keys.emplace_back(text + p, k);
        keys.back()[j] = static_cast<char>(plan.mask);
      }
    }
  }
  count_runs(keys, rows.long_motifs);
}

std::string unpack(std::uint64_t key) {
  const int k = static_cast<int>(key >> 56);
  std::string s(k, '\0');
  for (int j = 0; j < k; ++j)
    s[j] = static_cast<char>((key >> (8 * (k - 1 - j))) & 0xFF);
  return s;
}

} // namespace

// `group` holds 1-based group numbers below or at `n_groups`; `lengths` is ascending and
// distinct, every value at least 1. Returns the columns group, motif, count.
// [[Rcpp::export]]
Rcpp::List tally_motifs_by_group(Rcpp::CharacterVector sequences, Rcpp::IntegerVector group,
                                 int n_groups, Rcpp::IntegerVector lengths, bool masked,
                                 std::string mask, int nthreads) {
  const int n = sequences.size();
  const TextBuffer texts = copy_texts(sequences);
  TallyPlan plan{&texts,
                 std::vector<int>(lengths.begin(), lengths.end()),
                 masked,
                 static_cast<unsigned char>(mask[0]),
                 std::vector<int>(n_groups + 1, 0),
                 std::vector<int>(n)};
  for (int s = 0; s < n; ++s)
    ++plan.member_start[group[s]];
  for (int g = 0; g < n_groups; ++g)
    plan.member_start[g + 1] += plan.member_start[g];
  std::vector<int> fill(plan.member_start.begin(), plan.member_start.end() - 1);
  for (int s = 0; s < n; ++s)
    plan.members[fill[group[s] - 1]++] = s;

  std::vector<GroupRows> rows(n_groups);
  RegionGuard guard;
  const int team = team_for(nthreads, n_groups, 1);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    GroupCounter counter;
    std::vector<std::string> long_keys;
#pragma omp for schedule(dynamic, 1) nowait
    for (int g = 0; g < n_groups; ++g) {
      const std::int64_t work = plan.member_start[g + 1] - plan.member_start[g];
      guard.attempt(t, work * 16, [&] {
        for (int k : plan.lengths) {
          if (k <= max_packed_length)
            tally_packed(plan, g, k, counter, rows[g]);
          else
            tally_long(plan, g, k, long_keys, rows[g]);
        }
      });
    }
    guard.finish(t, team_count());
  }
  guard.rethrow();

  std::size_t total = 0;
  std::uint64_t largest = 0;
  for (const GroupRows &r : rows) {
    total += r.packed.size() + r.long_motifs.size();
    for (const auto &row : r.packed)
      largest = std::max(largest, row.second);
    for (const auto &row : r.long_motifs)
      largest = std::max(largest, row.second);
  }
  const bool as_integer = largest <= 2147483647ULL;
  Rcpp::IntegerVector group_out(Rcpp::no_init(total));
  Rcpp::CharacterVector motif_out(total);
  SEXP count_out = PROTECT(Rf_allocVector(as_integer ? INTSXP : REALSXP, total));
  R_xlen_t at = 0;
  auto put = [&](int g, SEXP motif, std::uint64_t count) {
    group_out[at] = g + 1;
    SET_STRING_ELT(motif_out, at, motif);
    if (as_integer)
      INTEGER(count_out)[at] = static_cast<int>(count);
    else
      REAL(count_out)[at] = static_cast<double>(count);
    ++at;
  };
  // A motif shared by many groups becomes one R string: the first row that holds it keeps it
  // reachable for the later ones.
  // `made` maps a packed motif to 1 + the row that made its string.
  GroupCounter made;
  made.reset();
  for (int g = 0; g < n_groups; ++g) {
    for (const auto &row : rows[g].packed) {
      std::uint64_t &first_row = made.value(row.first);
      if (first_row == 0) {
        const std::string motif = unpack(row.first);
        first_row = static_cast<std::uint64_t>(at) + 1;
        put(g, Rf_mkCharLen(motif.data(), static_cast<int>(motif.size())), row.second);
      } else {
        put(g, STRING_ELT(motif_out, static_cast<R_xlen_t>(first_row - 1)), row.second);
      }
    }
    for (const auto &row : rows[g].long_motifs)
      put(g, Rf_mkCharLen(row.first.data(), static_cast<int>(row.first.size())), row.second);
    rows[g] = GroupRows();
  }
  Rcpp::List result =
      Rcpp::List::create(Rcpp::Named("group") = group_out, Rcpp::Named("motif") = motif_out,
                         Rcpp::Named("count") = count_out);
  UNPROTECT(1);
  return result;
}
