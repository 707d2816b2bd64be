// What a sharded search needs of its texts before any R string exists: the byte length and the
// first copy of every text (the planner's keys and identities), the texts with bytes outside an
// alphabet, and the part files that carry each shard's rows to its worker. On the calling
// thread only; plain C++, no R type.
#pragma once

#include "text_buffer.h"

#include <string>
#include <vector>

struct TextKeys {
  std::vector<int> lengths; // bytes of each text
  std::vector<int> first;   // 1-based position of the first text equal to each, byte for byte
  std::vector<int> outside; // 1-based positions of the texts with a byte outside the alphabet
};

// The keys of `texts`; `alphabet` null leaves `outside` empty, and `identities` false `first`.
TextKeys text_keys(const TextsView &texts, const std::string *alphabet, bool identities);

// The rows of one set in a part file: its 1-based positions and its columns, all of one length.
struct PartSet {
  std::vector<int> positions;
  std::vector<TextsView> columns;
};

// Writes a tab-separated file with the header `position`, then `names`, and one line per
// position of each set in turn: the position and the texts of its columns there.
// A text holding a tab, a line end or a quote is quoted, its quotes doubled, as the reader
// reads it. Throws std::runtime_error naming `path` when a write or the close fails.
void write_text_part(const std::string &path, const std::vector<std::string> &names,
                     const std::vector<PartSet> &sets);
