// The tables that count motifs, shared by the count over all sequences and the count per group:
// motifs of up to seven bytes packed into one word (PackedCounter), longer ones as byte keys kept
// in blocks that never move (LongCounter), each emptied into rows sorted in the motifs' byte
// order. A counter belongs to one thread; nothing in it is shared. Plain C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Motifs of up to seven bytes are packed into one word: the bytes big-endian from the top, the
// length in the lowest byte. Ordering the words then orders the motifs byte-wise (a proper prefix
// first), and the word is never 0, which marks an empty slot.
constexpr int max_packed_length = 7;

// `window` holds the motif's k bytes in its low bytes, the last byte lowest.
inline std::uint64_t pack_window(std::uint64_t window, int k) {
  return (window << (64 - 8 * k)) | static_cast<std::uint64_t>(k);
}

// The motif's bytes into `text` (room for seven); returns its length.
inline int unpack_key(std::uint64_t key, char *text) {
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

// Sorts rows[from, end) in the motifs' byte order.
template <class Row> void sort_from(std::vector<Row> &rows, std::size_t from) {
  std::sort(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end(),
            [](const Row &a, const Row &b) { return row_less(a, b); });
}

// Open-addressing counter over packed motifs: linear probing, power-of-two capacity, at most half
// full, Fibonacci hashing so that the length byte and every motif byte reach the index. Key and
// count share a slot, so an update touches one cache line. The slots in use are listed, so that
// emptying visits only them and starts again from the smallest capacity: a counter reused for
// many small tables probes a prefix of its slots, in cache; the slots beyond the capacity are
// always empty.
class PackedCounter {
public:
  PackedCounter() : slots_(min_capacity) { set_capacity(min_capacity); }

  void add(std::uint64_t key, std::uint64_t by = 1) {
    std::size_t i = find(key);
    if (slots_[i].key == 0) {
      if (2 * (used_.size() + 1) > mask_ + 1) {
        grow();
        i = find(key);
      }
      slots_[i].key = key;
      used_.push_back(i);
    }
    slots_[i].count += by;
  }

  std::size_t size() const { return used_.size(); }

  // The count of `key`; 0 when it was never added.
  std::uint64_t count_of(std::uint64_t key) const { return slots_[find(key)].count; }

  // Appends the entries to `out` in key order, which is the motifs' byte order, and empties the
  // counter.
  void take_sorted(std::vector<PackedRow> &out) {
    const std::size_t first = out.size();
    out.reserve(first + used_.size());
    for (std::size_t i : used_) {
      out.push_back({slots_[i].key, slots_[i].count});
      slots_[i] = Slot();
    }
    used_.clear();
    set_capacity(min_capacity);
    sort_from(out, first);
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

  // Doubles the capacity: within the slots a larger table left, or into new slots.
  void grow() {
    const std::size_t capacity = 2 * (mask_ + 1);
    std::vector<Slot> old;
    if (capacity <= slots_.size()) {
      old.reserve(used_.size());
      for (std::size_t &i : used_) {
        old.push_back(slots_[i]);
        slots_[i] = Slot();
        i = old.size() - 1;
      }
    } else {
      old.resize(capacity);
      old.swap(slots_);
    }
    set_capacity(capacity);
    for (std::size_t &i : used_) {
      const Slot &slot = old[i];
      i = find(slot.key);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
  int shift_ = 0;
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
// text stored once in blocks that never move, so a slot keeps a pointer to its text and an update
// allocates nothing but a new block now and then. Emptying the counter keeps the blocks: the rows
// taken out point into them.
class LongCounter {
public:
  LongCounter() { reset_slots(); }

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

  // Appends the entries to `out` in byte order and empties the counter. The texts stay in the
  // counter's blocks, which must outlive the rows.
  void take_sorted(std::vector<LongRow> &out) {
    const std::size_t first = out.size();
    out.reserve(first + size_);
    for (const Slot &slot : slots_)
      if (slot.count != 0)
        out.push_back({slot.text, slot.length, slot.count});
    reset_slots();
    sort_from(out, first);
  }

private:
  static constexpr std::size_t block_bytes = 1 << 20;
  static constexpr int min_capacity_bits = 8;

  struct Slot {
    std::uint64_t hash = 0;
    const char *text = nullptr;
    int length = 0;
    std::uint64_t count = 0; // 0 marks an empty slot
  };

  void reset_slots() {
    std::vector<Slot>(std::size_t{1} << min_capacity_bits).swap(slots_);
    shift_ = 64 - min_capacity_bits;
    size_ = 0;
  }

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
  int shift_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *next_ = nullptr;
  std::size_t left_ = 0, reserved_ = 0;
};
