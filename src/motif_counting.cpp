// Motif counting: every k-mer of each requested length in every sequence, optionally with its
// k masked variants (one position replaced by the mask byte), summed over all sequences.
// R's thread copies the texts into one byte buffer; the workers of one OpenMP region each
// count a contiguous block of sequences into a table of their own, and R's thread merges the
// tables after the region, so no lock is taken while counting. Rows come out sorted by the
// motif's bytes (a proper prefix first), whatever the thread count.

#include "routine_support.h"

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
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
  for (int j = 0; j < k; ++j) s[j] = static_cast<char>((key >> (56 - 8 * j)) & 0xFF);
  return s;
}

// Open-addressing counter over packed motifs: linear probing, power-of-two capacity, at most
// half full, Fibonacci hashing so that the length byte and every motif byte reach the index.
class PackedCounter {
public:
  PackedCounter() : keys_(1024, 0), counts_(1024, 0), shift_(64 - 10) {}

  void add(std::uint64_t key, std::uint64_t by = 1) {
    std::size_t mask = keys_.size() - 1;
    std::size_t i = (key * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (true) {
      std::uint64_t k = keys_[i];
      if (k == key) {
        counts_[i] += by;
        return;
      }
      if (k == 0) break;
      i = (i + 1) & mask;
    }
    keys_[i] = key;
    counts_[i] = by;
    if (++size_ * 2 > keys_.size()) grow();
  }

  template <class F> void for_each(F &&f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] != 0) f(keys_[i], counts_[i]);
  }

  std::size_t size() const { return size_; }

private:
  void grow() {
    std::vector<std::uint64_t> old_keys(keys_.size() * 2, 0), old_counts(counts_.size() * 2, 0);
    old_keys.swap(keys_);
    old_counts.swap(counts_);
    --shift_;
    size_ = 0;
    for (std::size_t i = 0; i < old_keys.size(); ++i)
      if (old_keys[i] != 0) add(old_keys[i], old_counts[i]);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> counts_;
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
    if (p + 1 < k) continue;
    table.add(pack_window(window, k));
    if (!job.masked) continue;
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
    if (!job.masked) continue;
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
    if (k < 1 || k > len) continue; // NA is the most negative integer, so it is skipped too
    if (k <= max_packed_length)
      count_packed(s, len, k, job, tables.packed);
    else
      count_long(s, len, k, job, tables.long_motifs);
  }
}

} // namespace

// [[Rcpp::export]]
Rcpp::List calculateMotif_cpp(const Rcpp::CharacterVector &sequences,
                              const Rcpp::IntegerVector &motif_lengths, bool masked_variants,
                              char mask_symbol, int nthreads) {
  const int n = sequences.size();
  const SequenceTexts texts(sequences);
  MotifJob job{&texts, std::vector<int>(motif_lengths.begin(), motif_lengths.end()), masked_variants,
               static_cast<unsigned char>(mask_symbol)};

  const int threads = set_default_threads(nthreads);
  std::vector<MotifTables> tables(threads);
  RegionGuard guard;

#pragma omp parallel
  {
    const int t = thread_number();
#pragma omp for schedule(static)
    for (int i = 0; i < n; ++i) {
      std::int64_t work = static_cast<std::int64_t>(texts.length(i)) *
                          static_cast<std::int64_t>(job.lengths.size() + 1);
      if (guard.stop_requested(t, work)) continue;
      try {
        count_sequence(static_cast<std::size_t>(i), job, tables[t]);
      } catch (...) {
        guard.fail(std::current_exception());
      }
    }
  }
  guard.rethrow();

  // Merge into the first table; packed and long motifs never share a key.
  MotifTables &all = tables[0];
  for (std::size_t t = 1; t < tables.size(); ++t) {
    tables[t].packed.for_each([&](std::uint64_t key, std::uint64_t c) { all.packed.add(key, c); });
    for (auto &kv : tables[t].long_motifs) all.long_motifs[kv.first] += kv.second;
    tables[t] = MotifTables();
  }

  std::vector<std::pair<std::string, std::uint64_t>> rows;
  rows.reserve(all.packed.size() + all.long_motifs.size());
  all.packed.for_each(
      [&](std::uint64_t key, std::uint64_t c) { rows.emplace_back(unpack_key(key), c); });
  for (auto &kv : all.long_motifs) rows.emplace_back(kv.first, kv.second);
  all = MotifTables();
  std::sort(rows.begin(), rows.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });

  const R_xlen_t d = static_cast<R_xlen_t>(rows.size());
  for (const auto &row : rows) {
    if (row.second > 2147483647ULL)
      Rcpp::stop("Motif \"%s\" occurs %llu times, more than the 2147483647 an R integer can hold.",
                 row.first.c_str(), static_cast<unsigned long long>(row.second));
  }
  Rcpp::CharacterVector motif(d);
  Rcpp::IntegerVector frequency(d);
  for (R_xlen_t e = 0; e < d; ++e) {
    // The text ends at the first NUL, so a NUL mask byte cuts the motif short.
    SET_STRING_ELT(motif, e, Rf_mkChar(rows[e].first.c_str()));
    frequency[e] = static_cast<int>(rows[e].second);
  }
  return Rcpp::List::create(Rcpp::Named("motif") = motif, Rcpp::Named("frequency") = frequency);
}
