// Motif counting: every k-mer of each requested length in every sequence, optionally with its
// k masked variants (one position replaced by the mask byte), summed over all sequences.
// R's thread copies the texts into one byte buffer; in one OpenMP region, sized by the work,
// every worker counts a contiguous block of sequences into tables of its own (short motifs packed
// into words, long ones as byte keys in blocks of the worker's), so no lock is taken while
// counting; then the workers sort their tables and merge them by key range. Rows come out sorted by
// the motif's bytes (a proper prefix first), whatever the thread count.
#include "r_boundary.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cstring>

namespace {

// Motifs of up to seven bytes are packed into one word: the bytes big-endian from the top,
// the length in the lowest byte. Ordering the words then orders the motifs byte-wise, and
// the word is never 0, which marks an empty slot.
constexpr int max_packed_length = 7;
// Windows counted between two looks at the stop flag and the memory plan.
constexpr int windows_per_check = 4096;
// Counted strings that justify one more thread: below this a region costs more than it saves.
constexpr std::int64_t work_per_thread = 1 << 15;
// Planned bytes per table entry, from the worker's table to the R result: a packed motif's slot,
// sorted and merged copies and its R string; a long motif's slot and rows, beside its bytes
// (kept in the counter's blocks and again in the R string).
constexpr std::int64_t packed_entry_bytes = 128;
constexpr std::int64_t long_entry_bytes = 224;
// A thread enters its tables' growth in the shared plan once it reaches this.
constexpr std::int64_t report_bytes = 1 << 20;

inline std::uint64_t pack_window(std::uint64_t window, int k) {
  return (window << (64 - 8 * k)) | static_cast<std::uint64_t>(k);
}

// The motif's bytes into `text` (room for seven); returns its length.
int unpack_key(std::uint64_t key, char *text) {
  const int k = static_cast<int>(key & 0xFF);
  for (int j = 0; j < k; ++j)
    text[j] = static_cast<char>((key >> (56 - 8 * j)) & 0xFF);
  return k;
}

inline bool text_less(const char *a, int la, const char *b, int lb) {
  const int c = std::memcmp(a, b, static_cast<std::size_t>(std::min(la, lb)));
  return c != 0 ? c < 0 : la < lb;
}

struct PackedRow {
  std::uint64_t key;
  std::uint64_t count;
};

inline bool row_less(const PackedRow &a, const PackedRow &b) { return a.key < b.key; }

// A long motif: its bytes in the counter of the thread that counted it.
struct LongRow {
  const char *text;
  int length;
  std::uint64_t count;
};

inline bool row_less(const LongRow &a, const LongRow &b) {
  return text_less(a.text, a.length, b.text, b.length);
}

template <class Row> using SortedRows = std::vector<Row>;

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

  std::size_t size() const { return size_; }

  // The entries in key order, which is the motifs' byte order.
  SortedRows<PackedRow> sorted_rows() const {
    SortedRows<PackedRow> rows;
    rows.reserve(size_);
    for (const Slot &slot : slots_)
      if (slot.key != 0)
        rows.push_back({slot.key, slot.count});
    std::sort(rows.begin(), rows.end(),
              [](const PackedRow &a, const PackedRow &b) { return a.key < b.key; });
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

// One multiply per 8-byte word and a mix at the end, so that the top bits, which pick the slot,
// depend on every byte.
inline std::uint64_t text_hash(const char *p, int n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, static_cast<std::size_t>(n - i));
  h = (h ^ w) * 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

// Counter over motifs of eight bytes or more: open addressing on the text's hash, each distinct
// text stored once in blocks that never move, so a slot keeps a pointer to its text and an
// update allocates nothing but a new block now and then.
class LongCounter {
public:
  LongCounter() : slots_(256), shift_(64 - 8) {}

  void add(const char *text, int length) {
    const std::uint64_t h = text_hash(text, length);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (h * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (slots_[i].count != 0) {
      Slot &slot = slots_[i];
      if (slot.hash == h && slot.length == length &&
          std::memcmp(slot.text, text, static_cast<std::size_t>(length)) == 0) {
        ++slot.count;
        return;
      }
      i = (i + 1) & mask;
    }
    slots_[i] = Slot{h, store(text, length), length, 1};
    if (++size_ * 2 > slots_.size())
      grow();
  }

  std::size_t size() const { return size_; }
  // Bytes of the blocks that hold the texts.
  std::size_t key_bytes() const { return reserved_; }

  // The entries in byte order. The texts stay in the counter's blocks, which must outlive the
  // rows; the slots go.
  SortedRows<LongRow> take_sorted_rows() {
    SortedRows<LongRow> rows;
    rows.reserve(size_);
    for (const Slot &slot : slots_)
      if (slot.count != 0)
        rows.push_back({slot.text, slot.length, slot.count});
    std::vector<Slot>().swap(slots_);
    std::sort(rows.begin(), rows.end(),
              [](const LongRow &a, const LongRow &b) { return row_less(a, b); });
    return rows;
  }

private:
  static constexpr std::size_t block_bytes = 1 << 20;

  struct Slot {
    std::uint64_t hash = 0;
    const char *text = nullptr;
    int length = 0;
    std::uint64_t count = 0; // 0 marks an empty slot
  };

  const char *store(const char *text, int length) {
    const std::size_t n = static_cast<std::size_t>(length);
    if (left_ < n) {
      const std::size_t size = std::max(block_bytes, n);
      blocks_.emplace_back(new char[size]);
      next_ = blocks_.back().get();
      left_ = size;
      reserved_ += size;
    }
    char *at = next_;
    std::memcpy(at, text, n);
    next_ += n;
    left_ -= n;
    return at;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot &slot : old) {
      if (slot.count == 0)
        continue;
      std::size_t i = (slot.hash * 0x9E3779B97F4A7C15ULL) >> shift_;
      while (slots_[i].count != 0)
        i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  int shift_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *next_ = nullptr;
  std::size_t left_ = 0, reserved_ = 0;
};

// One worker's tables, with the part of their size already entered in the shared plan.
struct MotifTables {
  PackedCounter packed;
  LongCounter long_motifs;
  std::string variant;
  std::int64_t reported_bytes = 0;
  std::int64_t reported_entries = 0;

  std::int64_t planned_bytes() const {
    return static_cast<std::int64_t>(packed.size()) * packed_entry_bytes +
           static_cast<std::int64_t>(long_motifs.size()) * long_entry_bytes +
           2 * static_cast<std::int64_t>(long_motifs.key_bytes());
  }
  std::int64_t entries() const {
    return static_cast<std::int64_t>(packed.size() + long_motifs.size());
  }
};

// What the tables of all workers will take, from counting to the R result, against the memory
// the call may plan to hold: a count that would not fit stops before the memory runs out.
class MotifMemory {
public:
  explicit MotifMemory(int team) : bytes_(memory_budget(team)) {}

  // Enters the growth of one worker's tables (all of it when `final`); fails once the plan is
  // beyond the budget.
  void report(MotifTables &t, bool final = false) {
    const std::int64_t now = t.planned_bytes();
    if (now - t.reported_bytes < (final ? 1 : report_bytes))
      return;
    entries_.fetch_add(t.entries() - t.reported_entries, std::memory_order_relaxed);
    t.reported_entries = t.entries();
    const bool fits = bytes_.add(now - t.reported_bytes);
    t.reported_bytes = now;
    if (!fits) {
      char msg[512];
      std::snprintf(msg, sizeof msg,
                    "calculateMotif_cpp stopped counting: the motif tables reached %lld entries, "
                    "about %s with the result, more than the %s of memory the call can use; "
                    "count fewer or shorter `motif_lengths`, fewer `sequences` at a time, or "
                    "without `masked_variants`.",
                    static_cast<long long>(entries()), gigabytes(double(bytes_.used())).c_str(),
                    gigabytes(double(bytes_.limit())).c_str());
      throw std::runtime_error(msg);
    }
  }

  long long entries() const { return entries_.load(std::memory_order_relaxed); }

private:
  SizeBudget bytes_;
  std::atomic<std::int64_t> entries_{0};
};

struct MotifJob {
  const TextBuffer *texts;
  std::vector<int> lengths;
  bool masked;
  unsigned char mask;
};

// One worker counting: its tables, and its view of the region's stop flag and memory plan.
struct Counting {
  const MotifJob &job;
  MotifTables &tables;
  MotifMemory &memory;
  RegionGuard &guard;
  int thread;

  // Between blocks of windows: false once the region is stopping.
  bool go_on(std::int64_t strings) {
    memory.report(tables);
    return !guard.stop_requested(thread, strings);
  }
};

bool count_packed(const unsigned char *s, int len, int k, Counting &c) {
  PackedCounter &table = c.tables.packed;
  const std::uint64_t keep = (1ULL << (8 * k)) - 1; // k <= 7
  const std::int64_t strings = c.job.masked ? k + 1 : 1;
  std::uint64_t window = 0;
  for (int p = 0; p < len; ++p) {
    window = ((window << 8) | s[p]) & keep;
    if (p + 1 < k)
      continue;
    if ((p + 1) % windows_per_check == 0 && !c.go_on(windows_per_check * strings))
      return false;
    table.add(pack_window(window, k));
    if (!c.job.masked)
      continue;
    for (int j = 0; j < k; ++j) {
      int shift = 8 * (k - 1 - j);
      std::uint64_t variant =
          (window & ~(0xFFULL << shift)) | (static_cast<std::uint64_t>(c.job.mask) << shift);
      table.add(pack_window(variant, k));
    }
  }
  return true;
}

bool count_long(const unsigned char *s, int len, int k, Counting &c) {
  LongCounter &table = c.tables.long_motifs;
  std::string &variant = c.tables.variant;
  const char *text = reinterpret_cast<const char *>(s);
  // Every counted string reads its k bytes: the checks come every bytes_per_check of them, even
  // inside the variants of one window.
  constexpr std::int64_t bytes_per_check = windows_per_check * 8;
  std::int64_t since = 0;
  auto go_on = [&] {
    if ((since += k) < bytes_per_check)
      return true;
    const std::int64_t done = since / 8;
    since = 0;
    return c.go_on(done);
  };
  for (int p = 0; p + k <= len; ++p) {
    table.add(text + p, k);
    if (!go_on())
      return false;
    if (!c.job.masked)
      continue;
    variant.assign(text + p, static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j) {
      const char kept = variant[j];
      variant[j] = static_cast<char>(c.job.mask);
      table.add(variant.data(), k);
      variant[j] = kept;
      if (!go_on())
        return false;
    }
  }
  return true;
}

void count_sequence(std::size_t i, Counting &c) {
  const int len = c.job.texts->length(i);
  const unsigned char *s = reinterpret_cast<const unsigned char *>(c.job.texts->text(i));
  for (int k : c.job.lengths) {
    if (k < 1 || k > len)
      continue; // NA is the most negative integer, so it is skipped too
    const bool going =
        k <= max_packed_length ? count_packed(s, len, k, c) : count_long(s, len, k, c);
    if (!going)
      return;
  }
}

// Strings counted in all, roughly: a window per byte, times its masked variants, times the
// words of a long motif's bytes.
std::int64_t counting_work(const MotifJob &job) {
  std::int64_t per_byte = 0;
  for (int k : job.lengths)
    if (k >= 1)
      per_byte += (job.masked ? static_cast<std::int64_t>(k) + 1 : 1) *
                  (k > max_packed_length ? (static_cast<std::int64_t>(k) + 7) / 8 : 1);
  const double work = static_cast<double>(job.texts->bytes.size()) * static_cast<double>(per_byte);
  return work > 9e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(work);
}

// Rows at which the threads' sorted rows are cut into `parts` ranges of similar size: quantiles
// of a sample drawn evenly from every thread's rows. bounds[p] is the first row of range p > 0;
// no bounds when there are no rows.
template <class Row>
std::vector<Row> split_points(const std::vector<SortedRows<Row>> &sorted, int parts) {
  constexpr std::size_t per_table = 64;
  std::vector<Row> sample;
  for (const SortedRows<Row> &rows : sorted)
    for (std::size_t j = 0; j < per_table && !rows.empty(); ++j)
      sample.push_back(rows[j * rows.size() / per_table]);
  if (sample.empty())
    return {};
  std::sort(sample.begin(), sample.end(),
            [](const Row &a, const Row &b) { return row_less(a, b); });
  std::vector<Row> bounds(static_cast<std::size_t>(parts), sample.front());
  for (int p = 1; p < parts; ++p)
    bounds[p] = sample[static_cast<std::size_t>(p) * sample.size() / parts];
  return bounds;
}

// The summed rows of every thread that fall in range `part` of `bounds`, in key order.
template <class Row>
SortedRows<Row> merge_range(const std::vector<SortedRows<Row>> &sorted,
                            const std::vector<Row> &bounds, int part) {
  if (bounds.empty())
    return {};
  const int parts = static_cast<int>(bounds.size());
  auto less = [](const Row &a, const Row &b) { return row_less(a, b); };
  SortedRows<Row> pooled;
  for (const SortedRows<Row> &rows : sorted) {
    auto from =
        part == 0 ? rows.begin() : std::lower_bound(rows.begin(), rows.end(), bounds[part], less);
    auto to =
        part + 1 == parts ? rows.end() : std::lower_bound(from, rows.end(), bounds[part + 1], less);
    pooled.insert(pooled.end(), from, to);
  }
  std::sort(pooled.begin(), pooled.end(), less);
  SortedRows<Row> merged;
  for (const Row &row : pooled) {
    if (!merged.empty() && !row_less(merged.back(), row))
      merged.back().count += row.count;
    else
      merged.push_back(row);
  }
  return merged;
}

// The summed counts: packed and long motifs as key ranges in key order. The long rows point
// into the workers' counters, kept in `tables`.
struct MotifCounts {
  std::vector<MotifTables> tables;
  std::vector<SortedRows<PackedRow>> packed;
  std::vector<SortedRows<LongRow>> long_rows;
};

// Count, then merge in the same region: each thread sorts its own tables, and thread t sums
// the t-th key range of all the sorted tables, so the merged ranges follow in key order.
MotifCounts count_all(const MotifJob &job, int requested) {
  const int n = static_cast<int>(job.texts->size());
  const int team = team_for(requested, counting_work(job), work_per_thread);
  MotifCounts counts;
  std::vector<SortedRows<PackedRow>> sorted;
  std::vector<SortedRows<LongRow>> sorted_long;
  std::vector<PackedRow> bounds;
  std::vector<LongRow> long_bounds;
  RegionGuard guard;
  MotifMemory memory(team);
#pragma omp parallel num_threads(team)
  {
    const int t = thread_number();
    // Per-thread state for the threads that run, however many the runtime started.
#pragma omp single
    guard.attempt([&] {
      const std::size_t threads = static_cast<std::size_t>(team_count());
      counts.tables.resize(threads);
      counts.packed.resize(threads);
      counts.long_rows.resize(threads);
      sorted.resize(threads);
      sorted_long.resize(threads);
    });
#pragma omp for schedule(static) nowait
    for (int i = 0; i < n; ++i) {
      const std::int64_t work = static_cast<std::int64_t>(job.texts->length(i)) *
                                static_cast<std::int64_t>(job.lengths.size() + 1);
      guard.attempt(t, work, [&] {
        Counting c{job, counts.tables[t], memory, guard, t};
        count_sequence(static_cast<std::size_t>(i), c);
        memory.report(counts.tables[t]);
      });
    }
    guard.finish(t, team_count());
    // Every thread passes every barrier; after a failure the rows are dropped anyway.
    guard.attempt([&] {
      MotifTables &own = counts.tables[t];
      memory.report(own, true);
      sorted[t] = own.packed.sorted_rows();
      own.packed = PackedCounter();
      sorted_long[t] = own.long_motifs.take_sorted_rows();
    });
#pragma omp barrier
#pragma omp single
    guard.attempt([&] {
      bounds = split_points(sorted, team_count());
      long_bounds = split_points(sorted_long, team_count());
    });
    guard.attempt([&] {
      counts.packed[t] = merge_range(sorted, bounds, t);
      counts.long_rows[t] = merge_range(sorted_long, long_bounds, t);
    });
  }
  memory_context(
      [&] {
        return "calculateMotif_cpp ran out of memory while counting motifs (" +
               std::to_string(memory.entries()) +
               " table entries so far); count fewer or shorter `motif_lengths`, fewer "
               "`sequences` at a time, or without `masked_variants`.";
      },
      [&] { guard.rethrow(); });
  return counts;
}

void check_count(const char *motif, int length, std::uint64_t count) {
  if (count > 2147483647ULL)
    Rcpp::stop("Motif \"%s\" occurs %llu times, more than the 2147483647 an R integer can hold.",
               std::string(motif, static_cast<std::size_t>(length)).c_str(),
               static_cast<unsigned long long>(count));
}

// The R list, built through R's API alone: packed and long motifs interleave in byte order, and
// both lists are sorted, so one pass merges them. A text ends at its first NUL, so a NUL mask
// byte cuts the motif short.
SEXP motif_result(const MotifCounts &counts) {
  std::size_t d = 0;
  char text[8];
  for (const auto &part : counts.packed) {
    d += part.size();
    for (const PackedRow &row : part)
      if (row.count > 2147483647ULL)
        check_count(text, unpack_key(row.key, text), row.count);
  }
  for (const auto &part : counts.long_rows) {
    d += part.size();
    for (const LongRow &row : part)
      check_count(row.text, row.length, row.count);
  }
  auto build = [&]() -> SEXP {
    SEXP motif = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(d)));
    SEXP frequency = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(d)));
    int *freq = INTEGER(frequency);
    R_xlen_t e = 0;
    auto put = [&](const char *p, int length, std::uint64_t count) {
      const void *nul = std::memchr(p, '\0', static_cast<std::size_t>(length));
      if (nul != nullptr)
        length = static_cast<int>(static_cast<const char *>(nul) - p);
      SET_STRING_ELT(motif, e, Rf_mkCharLen(p, length));
      freq[e++] = static_cast<int>(count);
    };
    std::size_t lp = 0, lr = 0; // the next long row: part, row
    auto next_long = [&]() -> const LongRow * {
      while (lp < counts.long_rows.size() && lr == counts.long_rows[lp].size()) {
        ++lp;
        lr = 0;
      }
      return lp < counts.long_rows.size() ? &counts.long_rows[lp][lr] : nullptr;
    };
    for (const auto &part : counts.packed) {
      for (const PackedRow &row : part) {
        const int k = unpack_key(row.key, text);
        for (const LongRow *l = next_long(); l && text_less(l->text, l->length, text, k);
             l = next_long()) {
          put(l->text, l->length, l->count);
          ++lr;
        }
        put(text, k, row.count);
      }
    }
    for (const LongRow *l = next_long(); l; l = next_long()) {
      put(l->text, l->length, l->count);
      ++lr;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, motif);
    SET_VECTOR_ELT(out, 1, frequency);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("motif"));
    SET_STRING_ELT(names, 1, Rf_mkChar("frequency"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(4);
    return out;
  };
  return build_r_object(
      "calculateMotif_cpp could not build its result of " + std::to_string(d) + " motifs", build);
}

} // namespace

// [[Rcpp::export]]
Rcpp::List calculateMotif_cpp(const Rcpp::CharacterVector &sequences,
                              const Rcpp::IntegerVector &motif_lengths, bool masked_variants,
                              char mask_symbol, int nthreads) {
  // The arguments need no check beyond their conversion: copy them out of R. Every native
  // structure is gone before the result goes back to R.
  SEXP result;
  {
    const TextBuffer texts = memory_context(
        [&] {
          return "calculateMotif_cpp ran out of memory while copying " +
                 std::to_string(sequences.size()) + " sequences.";
        },
        [&] { return copy_texts(sequences); });
    const MotifJob job{&texts, std::vector<int>(motif_lengths.begin(), motif_lengths.end()),
                       masked_variants, static_cast<unsigned char>(mask_symbol)};
    const int threads = set_default_threads(nthreads);
    const MotifCounts counts = count_all(job, threads);
    result = motif_result(counts);
  }
  return Rcpp::List(result);
}
