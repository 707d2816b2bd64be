// Storing a column's texts once per distinct text (text_column.h): an open-addressing table of
// text numbers keyed by the bytes, on the caller's thread. Plain C++.
#include "text_column.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

std::uint64_t hash_bytes(const char *p, int n) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a, then a final mix
  for (int i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

// Distinct texts in order of first appearance, with the number of each added text; stops
// accepting new texts past `most` distinct ones.
class DistinctTexts {
public:
  DistinctTexts(std::size_t most, std::size_t expected_rows) : most_(most), slots_(64, -1) {
    out_.rows.reserve(expected_rows);
  }

  // False once the column has more than `most` distinct texts.
  bool add(const char *p, int n) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash_bytes(p, n) & mask;
    while (true) {
      const std::int32_t k = slots_[at];
      if (k < 0)
        break;
      if (out_.texts.length(k) == n &&
          same_bytes(out_.texts.text(k), p, static_cast<std::size_t>(n))) {
        out_.rows.push_back(k);
        return true;
      }
      at = (at + 1) & mask;
    }
    if (out_.texts.size() >= most_)
      return false;
    const std::int32_t k = static_cast<std::int32_t>(out_.texts.size());
    slots_[at] = k;
    out_.texts.append(p, static_cast<std::size_t>(n));
    out_.rows.push_back(k);
    if (2 * out_.texts.size() > slots_.size())
      grow();
    return true;
  }

  StoredTexts take() { return std::move(out_); }
  std::size_t count() const { return out_.texts.size(); }

private:
  // Twice the slots, every text placed again: the table stays at most half full.
  void grow() {
    slots_.assign(2 * slots_.size(), -1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < out_.texts.size(); ++k) {
      std::size_t at = hash_bytes(out_.texts.text(k), out_.texts.length(k)) & mask;
      while (slots_[at] >= 0)
        at = (at + 1) & mask;
      slots_[at] = static_cast<std::int32_t>(k);
    }
  }

  std::size_t most_;
  std::vector<std::int32_t> slots_;
  StoredTexts out_;
};

// Eight bytes at a time: a high bit anywhere in a word is a byte outside ASCII.
bool all_ascii(const FillVector<char> &bytes) {
  const char *p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i)
    high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// The column with each distinct text once, when a sample of its first rows repeats few texts
// and the whole column has at most half as many distinct texts as rows.
bool store_repeats(const TextBuffer &column, StoredTexts &out) {
  const std::size_t n = column.size();
  constexpr std::size_t sample_rows = 4096;
  if (n < 2 || n > static_cast<std::size_t>(INT32_MAX))
    return false;
  const std::size_t sample = n < sample_rows ? n : sample_rows;
  DistinctTexts seen(sample, 0);
  for (std::size_t i = 0; i < sample; ++i)
    seen.add(column.text(i), column.length(i));
  if (seen.count() * 4 > sample)
    return false;
  DistinctTexts distinct(n / 2, n);
  for (std::size_t i = 0; i < n; ++i)
    if (!distinct.add(column.text(i), column.length(i)))
      return false;
  out = distinct.take();
  out.ascii = all_ascii(out.texts.bytes);
  return true;
}

} // namespace

StoredTexts store_texts(TextBuffer &&column) {
  StoredTexts out;
  if (store_repeats(column, out))
    return out;
  out.ascii = all_ascii(column.bytes);
  out.texts = std::move(column);
  return out;
}

StoredTexts store_texts(const TextBuffer &column) {
  StoredTexts out;
  if (store_repeats(column, out))
    return out;
  out.ascii = all_ascii(column.bytes);
  out.texts = column;
  return out;
}
