// What a sharded search needs of its texts before any R string exists: the byte length and the
// first copy of every text (the planner's keys and identities), the texts with bytes outside an
// alphabet, the positions of chosen lengths (a band's sequences), and the part files that carry
// each shard's rows to its worker, on disk with the digest that its worker checks the file
// against and that tells whether a part left by an earlier run is the one this run would write,
// or packed in memory for a future to send. Called on R's thread (the keys, positions, packs and
// part files then run on a team of their own); plain C++.
#pragma once

#include "text_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where text_keys() writes, room for one int per text that the caller made before the call:
// the bytes of each text, and (unless null) the 1-based position of the first text equal to
// each, byte for byte.
struct KeysRoom {
  int *lengths = nullptr;
  int *first = nullptr;
};

// Writes the keys of `texts` into `room` and returns the 1-based positions of the texts with a
// byte outside `alphabet` (none when it is null). Runs on the team team_for() gives `requested`
// threads; the keys are the same on any team. Called on R's thread.
std::vector<int> text_keys(const TextsView &texts, const std::string *alphabet,
                           const KeysRoom &room, int requested);

// The 1-based positions of one packed part, or of a set's rows in a part file, read in place.
struct PositionsView {
  const int *data = nullptr;
  std::size_t size = 0;

  const int *begin() const { return data; }
  const int *end() const { return data + size; }
};

// The rows of one set in a part file: its 1-based positions and its columns, all of one length.
struct PartSet {
  PositionsView positions;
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

// One shard's part file: where it goes and the rows of each of its sets.
struct PartFile {
  std::string path;
  std::vector<PartSet> sets;
};

// What became of one part: the digest of its bytes, or the reason it could not be written.
struct PartOutcome {
  std::string digest;
  std::string error;
};

// Writes every part as write_text_part() does, all with the columns `names`, or with `write`
// false only takes the digest of each (text_part_digest()); on the team team_for() gives
// `requested` threads, one part per thread at a time. Once a part fails (its reason kept), the
// parts not started yet are skipped, with neither digest nor reason. Called on R's thread.
std::vector<PartOutcome> write_text_parts(const std::vector<std::string> &names,
                                          const std::vector<PartFile> &parts, bool write,
                                          int requested);

// The digest of the bytes of each file, as write_text_part() returns it for the bytes it
// writes, or an empty string for a file that cannot be opened or read whole; on the team
// team_for() gives `requested` threads, one file per thread at a time.
std::vector<std::string> file_digests(const std::vector<std::string> &paths, int requested);

// Writes the 1-based positions, in increasing order, of the `n` lengths whose entry in `wanted`
// is nonzero (a length beyond `wanted` is not wanted) into `room(count)`, which gives room for
// their `count` ints: it runs once on the caller's thread, between the team's region that
// counts them and the one that writes them, so that the positions are never held twice. Runs
// on the team team_for() gives `requested` threads; the positions are the same on any team.
void length_positions(const int *lengths, std::size_t n, const std::vector<char> &wanted,
                      int requested, const std::function<int *(std::size_t)> &room);
// The same for the byte lengths of `texts`, read from their offsets.
void length_positions(const TextsView &texts, const std::vector<char> &wanted, int requested,
                      const std::function<int *(std::size_t)> &room);

// How many of `texts` have each byte length 0, 1, ..., up to the longest (none for no text).
// Runs on the team team_for() gives `requested` threads; the counts are the same on any team.
std::vector<std::int64_t> length_counts(const TextsView &texts, int requested);

// Where the bytes of packed parts go: each part's rows in blocks of `block_rows`, the byte
// offset of every block in its part (`starts[p]`, with the part's total at the end).
struct PackLayout {
  static constexpr std::size_t block_rows = 1 << 15;
  std::vector<std::vector<std::int64_t>> starts;
  std::int64_t header = 0;
};

// The layout of the parts of `positions` over `texts`, each packed as write_text_part() writes a
// set with the one column "sequence"; throws std::invalid_argument when a position is outside
// 1..texts.count. Runs on the team team_for() gives `requested` threads.
PackLayout pack_layout(const TextsView &texts, const std::vector<PositionsView> &positions,
                       int requested);

// Writes the parts into `out[p]`, each holding the bytes `layout` gives it (the header, then the
// rows); on the team team_for() gives `requested` threads, each block written by one thread.
void pack_parts(const TextsView &texts, const std::vector<PositionsView> &positions,
                const PackLayout &layout, const std::vector<char *> &out, int requested);

// Writes `sizes[f]` bytes from `data[f]` to the file `paths[f]`, replacing it, for every f; the
// files on the team team_for() gives `requested` threads, one file per thread at a time. Throws
// std::runtime_error naming the first file that could not be written whole.
void write_byte_files(const std::vector<const char *> &data, const std::vector<std::size_t> &sizes,
                      const std::vector<std::string> &paths, int requested);

// The texts of a packed part (pack_parts()), in the order of its rows, read back in memory on
// the calling thread; throws std::invalid_argument when the bytes are not such a part.
TextBuffer unpack_part(const char *bytes, std::size_t size);

// The texts of a band of one set split by their byte length: those whose entry in `owned` is
// nonzero (a length beyond `owned` is not owned) and the others, its partners, each side in the
// order of the input, with the 1-based positions of its texts there.
struct BandTexts {
  TextBuffer owned, partners;
  std::vector<int> owned_at, partner_at;
};

// The band of the texts of a packed part (pack_parts()), read in memory on the calling thread
// straight into its two sides, so that the part's texts are never held whole beside them;
// throws std::invalid_argument as unpack_part() does.
BandTexts unpack_band(const char *bytes, std::size_t size, const std::vector<char> &owned);

// The band of `texts`, copied on the team team_for() gives `requested` threads (in blocks of rows,
// sized in one region and filled in a second); the band is the same on any team.
BandTexts split_band(const TextsView &texts, const std::vector<char> &owned, int requested);

// The band of a packed part written whole to the file `path`, its rows in the blocks that start
// at the byte offsets `starts` (PackLayout::starts of the part, its size at the end), every text
// owned when `owned` is null, read on the team team_for() gives `requested` threads: each block is
// read from the file twice, to size its share of both sides and then to fill it, so that the part's
// bytes are never held whole. Throws std::runtime_error naming the file when it cannot be read
// whole, std::invalid_argument when its bytes are not such a part.
BandTexts read_band_file(const std::string &path, const std::vector<std::int64_t> &starts,
                         const std::vector<char> *owned, int requested);

// The texts as the whole numbers 0..2^31 - 1 they write in decimal digits (a part's positions);
// throws std::invalid_argument when one is empty, holds another byte or is larger. Runs on the
// team team_for() gives `requested` threads.
std::vector<int> text_integers(const TextsView &texts, int requested);
