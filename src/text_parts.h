// What a sharded search needs of its texts before any R string exists: the byte length and the
// first copy of every text (the planner's keys and identities), the texts with bytes outside an
// alphabet, and the part files that carry each shard's rows to its worker, with the digest that
// tells whether a part left by an earlier run is the one this run would write. Called on R's
// thread (the keys then run on a team of their own); plain C++, no R type.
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
// Runs on the team team_for() gives `requested` threads; the keys are the same on any team.
// Called on R's thread.
TextKeys text_keys(const TextsView &texts, const std::string *alphabet, bool identities,
                   int requested);

// The rows of one set in a part file: its 1-based positions and its columns, all of one length.
struct PartSet {
  std::vector<int> positions;
  std::vector<TextsView> columns;
};

// Writes a tab-separated file with the header `position`, then `names`, and one line per
// position of each set in turn: the position and the texts of its columns there.
// A text holding a tab, a line end or a quote is quoted, its quotes doubled, as the reader
// reads it. Throws std::runtime_error naming `path` when a write or the close fails. Returns
// the digest of the bytes written (text_part_digest()).
std::string write_text_part(const std::string &path, const std::vector<std::string> &names,
                            const std::vector<PartSet> &sets);

// The digest of the bytes write_text_part() writes for `names` and `sets`, without writing
// them: their count, a dash and two 64-bit sums as 32 hexadecimal digits. It tells one part's
// input from another's; it is no defence against a crafted collision.
std::string text_part_digest(const std::vector<std::string> &names,
                             const std::vector<PartSet> &sets);
