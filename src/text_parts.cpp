// Keys of texts and the part files of a sharded search, on the calling thread: one pass over
// the texts, or one buffered write. See text_parts.h.

#include "text_parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

// One pass fills all the keys. For the texts "ab", "cd", "ab", `first` becomes 1, 2, 1 and
// `lengths` 2, 2, 2.
TextKeys text_keys(const TextsView &texts, const std::string *alphabet, bool identities) {
  TextKeys out;
  const std::size_t n = texts.count;
  out.lengths.resize(n);
  if (identities)
    out.first.resize(n);
  // Indexed by byte value; the casts to unsigned char keep bytes of 128 and up from becoming
  // negative indexes.
  bool allowed[256] = {false};
  if (alphabet)
    for (const char c : *alphabet)
      allowed[static_cast<unsigned char>(c)] = true;
  // The keys are views into the bytes of `texts`, not copies, so that buffer must stay in place
  // during the pass. `emplace` leaves an existing entry alone, so a repeat gets the position of
  // its first copy.
  std::unordered_map<std::string_view, int> seen;
  if (identities)
    seen.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int length = texts.length(i);
    const char *p = texts.text(i);
    out.lengths[i] = length;
    // Positions fit an int: R hands at most 2^31 - 1 texts.
    if (identities)
      out.first[i] = seen.emplace(std::string_view(p, static_cast<std::size_t>(length)),
                                  static_cast<int>(i) + 1)
                         .first->second;
    if (alphabet) {
      for (int k = 0; k < length; ++k) {
        if (!allowed[static_cast<unsigned char>(p[k])]) {
          // One bad byte settles it: leaving the loop here lists each text at most once, in
          // ascending order.
          out.outside.push_back(static_cast<int>(i) + 1);
          break;
        }
      }
    }
  }
  return out;
}

namespace {

// Appends one field, quoted only if needed: a"b goes out as "a""b", while plain or empty text is
// copied unchanged.
void put_field(std::string &line, const char *p, int length) {
  const std::string_view text(p, static_cast<std::size_t>(length));
  if (text.find_first_of("\t\r\n\"") == std::string_view::npos) {
    line.append(text);
    return;
  }
  line.push_back('"');
  for (const char c : text) {
    line.push_back(c);
    if (c == '"')
      line.push_back('"');
  }
  line.push_back('"');
}

} // namespace

void write_text_part(const std::string &path, const std::vector<std::string> &names,
                     const std::vector<PartSet> &sets) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno) + ".");
  std::string buffer = "position";
  for (const std::string &name : names)
    buffer.append("\t").append(name);
  buffer.push_back('\n');
  constexpr std::size_t flush_bytes = 1 << 20;
  bool failed = false;
  // After a failed write nothing more is written, but the buffer is still emptied, so memory stays
  // bounded until the error is thrown below.
  auto flush = [&]() {
    if (!failed && !buffer.empty() &&
        std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size())
      failed = true;
    buffer.clear();
  };
  for (const PartSet &set : sets) {
    for (const int position : set.positions) {
      buffer.append(std::to_string(position));
      // Positions must run from 1 to the column's count: position 1 reads row 0.
      const std::size_t row = static_cast<std::size_t>(position) - 1;
      for (const TextsView &column : set.columns) {
        buffer.push_back('\t');
        put_field(buffer, column.text(row), column.length(row));
      }
      buffer.push_back('\n');
      if (buffer.size() >= flush_bytes)
        flush();
    }
  }
  flush();
  // Saved before `fclose`, which can change errno.
  const int error = failed ? errno : 0;
  // `fclose` comes first in the condition so that the file is closed even after a failed write; it
  // can also report an error in bytes stdio still held.
  if (std::fclose(file) != 0 || failed)
    throw std::runtime_error("Writing " + path +
                             " failed: " + std::strerror(error ? error : errno) + ".");
}
