// Texts in one buffer, byte for byte: text i is bytes[offsets[i], offsets[i + 1]). The one
// container for every set of texts the engine reads (sequences and labels copied from R, columns
// read from a file, the unique texts of a set), and TextsView, a view of one that the stages
// take. Filled on one thread, or by a team into room made for it: what resize() adds is left
// uninitialized, so that the team's writes are the first touch of the pages. Read by any number
// once filled. Plain C++.
#pragma once

#include "fill_vector.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether n bytes at a and b are equal. An empty text may sit in an empty buffer whose data()
// is null, which memcmp may not be given even for no bytes.
inline bool same_bytes(const char *a, const char *b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

struct TextBuffer {
  FillVector<char> bytes;
  FillVector<std::int64_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  const char *text(std::size_t i) const { return bytes.data() + offsets[i]; }
  int length(std::size_t i) const { return static_cast<int>(offsets[i + 1] - offsets[i]); }
  void append(const char *p, std::size_t n) {
    bytes.insert(bytes.end(), p, p + n);
    offsets.push_back(static_cast<std::int64_t>(bytes.size()));
  }
};

// A view of a filled TextBuffer. No text is longer than an R string can be, so lengths are ints.
struct TextsView {
  const char *bytes = nullptr;
  const std::int64_t *offsets = nullptr;
  std::size_t count = 0;

  static TextsView of(const TextBuffer &t) { return {t.bytes.data(), t.offsets.data(), t.size()}; }
  const char *text(std::size_t i) const { return bytes + offsets[i]; }
  int length(std::size_t i) const { return static_cast<int>(offsets[i + 1] - offsets[i]); }
};
