// Motif counting: every k-mer of each requested length in every sequence, optionally with its
// k masked variants (one position replaced by the mask byte), summed over all sequences.
// R's thread copies the texts into one byte buffer; in one OpenMP region every worker counts a
// contiguous block of sequences into a table of its own, so no lock is taken while counting,
// and then the workers merge the tables by key range. Rows come out sorted by the motif's bytes
// (a proper prefix first), whatever the thread count.

#include "routine_support.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Motifs of up to seven bytes are packed into one word: the bytes big-endian from the top,
// the length in the lowest byte. Ordering the words then orders the motifs byte-wise, and
// the word is never 0, which marks an empty slot.
constexpr int max_packed_length = 7;

inline std::uint64_t pack_window(std::uint64_t window, int k) {
  return (window << (64 - 8 * k)) | static_cast<std::uint64_t>(k);
}

std::string unpack_key(std::uint64_t key) {
  int k = static_cast<int>(key & 0xFF);
  std::string s(k, '\0');
  for (int j = 0; j < k; ++j)
    s[j] = static_cast<char>((key >> (56 - 8 * j)) & 0xFF);
  return s;
}

using PackedRows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Open-addressing counter over packed motifs: linear probing, power-of-two capacity, at most
// half full, Fibonacci hashing so that the length byte and every motif byte reach the index.
// Key and count share a slot, so an update touches one cache line.
class PackedCounter {
public:
  PackedCounter() : slots_(1024), shift_(64 - 10) {}

  void add(std::uint64_t key, std::uint64_t by = 1) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (true) {
      Slot &slot = slots_[i];
      if (slot.key == key) {
        slot.count += by;
        return;
      }
      if (slot.key == 0)
        break;
      i = (i + 1) & mask;
    }
    slots_[i] = Slot{key, by};
    if (++size_ * 2 > slots_.size())
      grow();
  }

  template <class F> void for_each(F &&f) const {
    for (const Slot &slot : slots_)
      if (slot.key != 0)
        f(slot.key, slot.count);
  }

  std::size_t size() const { return size_; }

  // The entries in key order, which is the motifs' byte order.
  PackedRows sorted_rows() const {
    PackedRows rows;
    rows.reserve(size_);
    for_each([&](std::uint64_t key, std::uint64_t c) { rows.emplace_back(key, c); });
    std::sort(rows.begin(), rows.end());
    return rows;
  }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    size_ = 0;
    for (const Slot &slot : old)
      if (slot.key != 0)
        add(slot.key, slot.count);
  }

  std::vector<Slot> slots_;
  int shift_;
  std::size_t size_ = 0;
};

struct MotifTables {
  PackedCounter packed;
  std::unordered_map<std::string, std::uint64_t> long_motifs;
};

struct MotifJob {
  const SequenceTexts *texts;
  std::vector<int> lengths;
  bool masked;
  unsigned char mask;
};

void count_packed(const unsigned char *s, int len, int k, const MotifJob &job,
                  PackedCounter &table) {
  const std::uint64_t keep = (1ULL << (8 * k)) - 1; // k <= 7
  std::uint64_t window = 0;
  for (int p = 0; p < len; ++p) {
    window = ((window << 8) | s[p]) & keep;
    if (p + 1 < k)
      continue;
    table.add(pack_window(window, k));
    if (!job.masked)
      continue;
    for (int j = 0; j < k; ++j) {
      int shift = 8 * (k - 1 - j);
      std::uint64_t variant =
          (window & ~(0xFFULL << shift)) | (static_cast<std::uint64_t>(job.mask) << shift);
      table.add(pack_window(variant, k));
    }
  }
}

void count_long(const unsigned char *s, int len, int k, const MotifJob &job,
                std::unordered_map<std::string, std::uint64_t> &table) {
  std::string motif, variant;
  for (int p = 0; p + k <= len; ++p) {
    motif.assign(reinterpret_cast<const char *>(s) + p, k);
    ++table[motif];
    if (!job.masked)
      continue;
    for (int j = 0; j < k; ++j) {
      variant = motif;
      variant[j] = static_cast<char>(job.mask);
      ++table[variant];
    }
  }
}

void count_sequence(std::size_t i, const MotifJob &job, MotifTables &tables) {
  const int len = job.texts->length(i);
  const unsigned char *s = reinterpret_cast<const unsigned char *>(job.texts->text(i));
  for (int k : job.lengths) {
    if (k < 1 || k > len)
      continue; // NA is the most negative integer, so it is skipped too
    if (k <= max_packed_length)
      count_packed(s, len, k, job, tables.packed);
    else
      count_long(s, len, k, job, tables.long_motifs);
  }
}

// Keys at which the threads' sorted rows are cut into `parts` ranges of similar size: quantiles
// of a sample drawn evenly from every thread's rows. bounds[p] is the first key of range p.
std::vector<std::uint64_t> split_points(const std::vector<PackedRows> &sorted, int parts) {
  constexpr std::size_t per_table = 64;
  std::vector<std::uint64_t> sample;
  for (const PackedRows &rows : sorted)
    for (std::size_t j = 0; j < per_table && !rows.empty(); ++j)
      sample.push_back(rows[j * rows.size() / per_table].first);
  std::sort(sample.begin(), sample.end());
  std::vector<std::uint64_t> bounds(parts, 0);
  for (int p = 1; p < parts && !sample.empty(); ++p)
    bounds[p] = sample[static_cast<std::size_t>(p) * sample.size() / parts];
  return bounds;
}

// The summed rows of every thread whose keys lie in [lo, hi), or in [lo, end) for the last
// range, in key order.
PackedRows merge_range(const std::vector<PackedRows> &sorted, std::uint64_t lo, std::uint64_t hi,
                       bool last) {
  auto key_below = [](const std::pair<std::uint64_t, std::uint64_t> &row, std::uint64_t key) {
    return row.first < key;
  };
  PackedRows pooled;
  for (const PackedRows &rows : sorted) {
    auto from = std::lower_bound(rows.begin(), rows.end(), lo, key_below);
    auto to = last ? rows.end() : std::lower_bound(from, rows.end(), hi, key_below);
    pooled.insert(pooled.end(), from, to);
  }
  std::sort(pooled.begin(), pooled.end());
  PackedRows merged;
  for (const auto &row : pooled) {
    if (!merged.empty() && merged.back().first == row.first)
      merged.back().second += row.second;
    else
      merged.push_back(row);
  }
  return merged;
}

void check_count(const char *motif, std::uint64_t count) {
  if (count > 2147483647ULL)
    Rcpp::stop("Motif \"%s\" occurs %llu times, more than the 2147483647 an R integer can hold.",
               motif, static_cast<unsigned long long>(count));
}

// The summed counts: packed motifs as key ranges in key order, the long ones sorted by text.
struct MotifCounts {
  std::vector<PackedRows> merged;
  std::vector<std::pair<std::string, std::uint64_t>> long_rows;
};

// Count, then merge in the same region: each thread sorts its own table, and thread t sums
// the t-th key range of all the sorted tables, so the merged ranges follow in key order.
MotifCounts count_all(const MotifJob &job, int threads) {
  const int n = static_cast<int>(job.texts->size());
  std::vector<MotifTables> tables(threads);
  std::vector<PackedRows> sorted(threads);
  MotifCounts counts;
  counts.merged.resize(threads);
  std::vector<std::uint64_t> bounds;
  RegionGuard guard;
#pragma omp parallel
  {
    const int t = thread_number();
#pragma omp for schedule(static)
    for (int i = 0; i < n; ++i) {
      std::int64_t work = static_cast<std::int64_t>(job.texts->length(i)) *
                          static_cast<std::int64_t>(job.lengths.size() + 1);
      guard.attempt(t, work, [&] { count_sequence(static_cast<std::size_t>(i), job, tables[t]); });
    }
    // Every thread passes every barrier; after a failure the rows are dropped anyway.
    guard.attempt([&] {
      sorted[t] = tables[t].packed.sorted_rows();
      tables[t].packed = PackedCounter();
    });
#pragma omp barrier
#pragma omp single
    guard.attempt([&] { bounds = split_points(sorted, threads); });
    guard.attempt([&] {
      if (bounds.size() == sorted.size())
        counts.merged[t] =
            merge_range(sorted, bounds[t], t + 1 < threads ? bounds[t + 1] : 0, t + 1 == threads);
    });
  }
  guard.rethrow();
  std::vector<PackedRows>().swap(sorted);

  // Motifs of eight bytes or more are rare; their tables are merged here.
  std::unordered_map<std::string, std::uint64_t> &all = tables[0].long_motifs;
  for (std::size_t t = 1; t < tables.size(); ++t)
    for (auto &kv : tables[t].long_motifs)
      all[kv.first] += kv.second;
  counts.long_rows.assign(all.begin(), all.end());
  std::vector<MotifTables>().swap(tables);
  std::sort(counts.long_rows.begin(), counts.long_rows.end());
  return counts;
}

Rcpp::List motif_result(const MotifCounts &counts) {
  const auto &long_rows = counts.long_rows;
  std::size_t d = long_rows.size();
  for (const PackedRows &part : counts.merged) {
    d += part.size();
    for (const auto &row : part)
      if (row.second > 2147483647ULL)
        check_count(unpack_key(row.first).c_str(), row.second);
  }
  for (const auto &row : long_rows)
    check_count(row.first.c_str(), row.second);

  Rcpp::CharacterVector motif(static_cast<R_xlen_t>(d));
  Rcpp::IntegerVector frequency(static_cast<R_xlen_t>(d));
  // Packed and long motifs interleave in byte order; both lists are sorted, so one pass
  // merges them. The text ends at the first NUL, so a NUL mask byte cuts the motif short.
  R_xlen_t e = 0;
  std::size_t next_long = 0;
  auto put = [&](const std::string &text, std::uint64_t count) {
    SET_STRING_ELT(motif, e, Rf_mkChar(text.c_str()));
    frequency[e++] = static_cast<int>(count);
  };
  std::string text;
  for (const PackedRows &part : counts.merged) {
    for (const auto &row : part) {
      text = unpack_key(row.first);
      while (next_long < long_rows.size() && long_rows[next_long].first < text) {
        put(long_rows[next_long].first, long_rows[next_long].second);
        ++next_long;
      }
      put(text, row.second);
    }
  }
  for (; next_long < long_rows.size(); ++next_long)
    put(long_rows[next_long].first, long_rows[next_long].second);
  return Rcpp::List::create(Rcpp::Named("motif") = motif, Rcpp::Named("frequency") = frequency);
}

} // namespace

// [[Rcpp::export]]
Rcpp::List calculateMotif_cpp(const Rcpp::CharacterVector &sequences,
                              const Rcpp::IntegerVector &motif_lengths, bool masked_variants,
                              char mask_symbol, int nthreads) {
  // The arguments need no check beyond their conversion: copy them out of R.
  const SequenceTexts texts(sequences);
  const MotifJob job{&texts, std::vector<int>(motif_lengths.begin(), motif_lengths.end()),
                     masked_variants, static_cast<unsigned char>(mask_symbol)};
  const int threads = set_default_threads(nthreads);
  const MotifCounts counts = count_all(job, threads);
  return motif_result(counts);
}
