// Keys of texts and the part files of a sharded search. The keys take one region on the team
// the policy gives: each thread measures a contiguous range of the texts and buckets them by a
// hash, then finds the first copies of the buckets dealt to it in a table of its own, so the
// result never depends on the team; the tables hold positions only (the texts stay in their
// store). The positions of lengths are counted and written, and lengths tallied, per contiguous
// range; packed parts are sized and then written in blocks of rows dealt to the team, into room
// made between the two regions. The part files, and the digests of files on disk, are dealt to
// the team one file per thread, each a buffered pass of its own. A packed part is read back on
// the calling thread in two passes (sizing the buffers, then filling them), into one set of
// texts or straight into the two sides of a band. The band of a set of texts, or of a packed
// part left in a file, is split on a team in blocks of rows, sized in one region and filled in
// the next; the file's blocks are each read by one thread. See text_parts.h.

#include "text_parts.h"

#include "region_failure.h"
#include "team_policy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {
// Fewer texts than this per thread are measured faster by fewer threads.
constexpr std::int64_t texts_per_thread = 1 << 16;
} // namespace

std::vector<int> text_keys(const TextsView &texts, const std::string *alphabet,
                           const KeysRoom &room, int requested) {
  const std::size_t n = texts.count;
  const bool identities = room.first != nullptr;
  int *const lengths = room.lengths;
  int *const first = room.first;
  bool allowed[256] = {false};
  if (alphabet)
    for (const char c : *alphabet)
      allowed[static_cast<unsigned char>(c)] = true;
  // Every copy of a text falls in one of 256 buckets (the top byte of its hash), each bucket is
  // dealt to one thread, and that thread meets its texts in input order: the first copy it keeps
  // is the first in the input, whatever the team.
  std::vector<std::uint8_t> bucket(identities ? n : 0);
  const int team = team_for(requested, static_cast<std::int64_t>(n), texts_per_thread);
  std::vector<std::vector<int>> outside(static_cast<std::size_t>(team));
  std::vector<std::array<std::int64_t, 256>> bucket_counts(static_cast<std::size_t>(team));
  std::exception_ptr first_error;
  std::atomic<bool> failed{false};
  auto fail = [&]() {
    failed = true;
#pragma omp critical(quorvel_text_keys)
    {
      if (!first_error)
        first_error = std::current_exception();
    }
  };
  const std::hash<std::string_view> hash;
  auto text_of = [&](std::size_t i) {
    return std::string_view(texts.text(i), static_cast<std::size_t>(texts.length(i)));
  };
#pragma omp parallel num_threads(team)
  {
    const std::size_t t = static_cast<std::size_t>(thread_number());
    const std::size_t size = static_cast<std::size_t>(team_count());
    try {
      // A contiguous range each, so that the ranges' texts outside the alphabet, joined in
      // thread order, are in input order.
      const std::size_t begin = n * t / size, end = n * (t + 1) / size;
      std::vector<int> &mine = outside[t];
      std::array<std::int64_t, 256> &counts = bucket_counts[t];
      counts.fill(0);
      for (std::size_t i = begin; i < end; ++i) {
        const int length = texts.length(i);
        const char *p = texts.text(i);
        lengths[i] = length;
        if (identities) {
          bucket[i] = static_cast<std::uint8_t>(hash(text_of(i)) >> 56);
          ++counts[bucket[i]];
        }
        if (alphabet) {
          for (int k = 0; k < length; ++k) {
            if (!allowed[static_cast<unsigned char>(p[k])]) {
              // Positions fit an int: R hands at most 2^31 - 1 texts.
              mine.push_back(static_cast<int>(i) + 1);
              break;
            }
          }
        }
      }
    } catch (...) {
      fail();
    }
#pragma omp barrier
    if (identities && !failed.load(std::memory_order_relaxed)) {
      try {
        std::int64_t owned = 0;
        for (std::size_t r = 0; r < size; ++r)
          for (std::size_t b = t; b < 256; b += size)
            owned += bucket_counts[r][b];
        // Open addressing, each slot the 1-based position of a first copy (0: empty), at most
        // five eighths full: about 6.4 bytes per text in all.
        const std::uint64_t slots = static_cast<std::uint64_t>(owned) * 8 / 5 + 1;
        std::vector<int> table(slots, 0);
        for (std::size_t i = 0; i < n; ++i) {
          if (bucket[i] % size != t)
            continue;
          const std::string_view text = text_of(i);
          const std::uint64_t h = static_cast<std::uint32_t>(hash(text));
          std::uint64_t j = (h * slots) >> 32;
          while (true) {
            const int at = table[j];
            if (at == 0) {
              table[j] = static_cast<int>(i) + 1;
              first[i] = static_cast<int>(i) + 1;
              break;
            }
            if (text_of(static_cast<std::size_t>(at) - 1) == text) {
              first[i] = at;
              break;
            }
            if (++j == slots)
              j = 0;
          }
        }
      } catch (...) {
        fail();
      }
    }
  }
  if (first_error)
    std::rethrow_exception(first_error);
  std::vector<int> out;
  for (const std::vector<int> &part : outside)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

namespace {

// length_positions() over `n` lengths, `length_of(i)` the i-th.
template <class LengthOf>
void positions_of_lengths(const LengthOf &length_of, std::size_t n, const std::vector<char> &wanted,
                          int requested, const std::function<int *(std::size_t)> &room) {
  const std::size_t top = wanted.size();
  auto is_wanted = [&](std::size_t i) {
    const int length = length_of(i);
    return length >= 0 && static_cast<std::size_t>(length) < top &&
           wanted[static_cast<std::size_t>(length)] != 0;
  };
  const int team = team_for(requested, static_cast<std::int64_t>(n), texts_per_thread);
  // One contiguous range per thread asked for, dealt by `omp for` in both regions, so that the
  // counts of the first fit the writes of the second whatever teams run them.
  const int ranges = team;
  auto range_begin = [&](int r) { return n * static_cast<std::size_t>(r) / ranges; };
  // ends[r + 1]: the positions found in the ranges up to r, once summed.
  std::vector<std::size_t> ends(static_cast<std::size_t>(ranges) + 1, 0);
#pragma omp parallel for num_threads(team) schedule(static, 1)
  for (int r = 0; r < ranges; ++r) {
    std::size_t found = 0;
    for (std::size_t i = range_begin(r), end = range_begin(r + 1); i < end; ++i)
      found += is_wanted(i) ? 1 : 0;
    ends[static_cast<std::size_t>(r) + 1] = found;
  }
  for (std::size_t k = 1; k < ends.size(); ++k)
    ends[k] += ends[k - 1];
  int *const out = room(ends.back());
#pragma omp parallel for num_threads(team) schedule(static, 1)
  for (int r = 0; r < ranges; ++r) {
    std::size_t at = ends[static_cast<std::size_t>(r)];
    for (std::size_t i = range_begin(r), end = range_begin(r + 1); i < end; ++i)
      if (is_wanted(i))
        out[at++] = static_cast<int>(i) + 1;
  }
}

} // namespace

void length_positions(const int *lengths, std::size_t n, const std::vector<char> &wanted,
                      int requested, const std::function<int *(std::size_t)> &room) {
  positions_of_lengths([lengths](std::size_t i) { return lengths[i]; }, n, wanted, requested, room);
}

void length_positions(const TextsView &texts, const std::vector<char> &wanted, int requested,
                      const std::function<int *(std::size_t)> &room) {
  positions_of_lengths([&texts](std::size_t i) { return texts.length(i); }, texts.count, wanted,
                       requested, room);
}

std::vector<std::int64_t> length_counts(const TextsView &texts, int requested) {
  const std::size_t n = texts.count;
  const int team = team_for(requested, static_cast<std::int64_t>(n), texts_per_thread);
  // One contiguous range per thread asked for, each tallied apart and then summed in order.
  const int ranges = team;
  std::vector<std::vector<std::int64_t>> tallies(static_cast<std::size_t>(ranges));
  std::exception_ptr first_error;
  std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(team) schedule(static, 1)
  for (int r = 0; r < ranges; ++r) {
    if (failed.load(std::memory_order_relaxed))
      continue;
    try {
      std::vector<std::int64_t> &tally = tallies[static_cast<std::size_t>(r)];
      const std::size_t begin = n * static_cast<std::size_t>(r) / ranges;
      const std::size_t end = n * (static_cast<std::size_t>(r) + 1) / ranges;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t length = static_cast<std::size_t>(texts.length(i));
        if (length >= tally.size())
          tally.resize(length + 1, 0);
        ++tally[length];
      }
    } catch (...) {
      failed = true;
#pragma omp critical(quorvel_length_counts)
      {
        if (!first_error)
          first_error = std::current_exception();
      }
    }
  }
  if (first_error)
    std::rethrow_exception(first_error);
  std::vector<std::int64_t> out;
  for (const std::vector<std::int64_t> &tally : tallies) {
    if (tally.size() > out.size())
      out.resize(tally.size(), 0);
    for (std::size_t k = 0; k < tally.size(); ++k)
      out[k] += tally[k];
  }
  return out;
}

namespace {

constexpr char pack_header[] = "position\tsequence\n";

// Whether a text needs quotes in a part (as put_field() writes it), and its bytes there.
std::int64_t packed_field_bytes(const char *p, int length) {
  std::int64_t quotes = 0;
  bool quoted = false;
  for (int k = 0; k < length; ++k) {
    const char c = p[k];
    if (c == '\t' || c == '\r' || c == '\n' || c == '"') {
      quoted = true;
      quotes += c == '"' ? 1 : 0;
    }
  }
  return quoted ? length + quotes + 2 : length;
}

std::int64_t digit_count(int v) {
  std::int64_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// One block of rows of a part: the part and the block's number in it.
struct PackBlock {
  std::size_t part;
  std::size_t block;
};

std::vector<PackBlock> pack_blocks(const std::vector<PositionsView> &positions) {
  std::vector<PackBlock> blocks;
  for (std::size_t p = 0; p < positions.size(); ++p) {
    const std::size_t count =
        (positions[p].size + PackLayout::block_rows - 1) / PackLayout::block_rows;
    for (std::size_t b = 0; b < count; ++b)
      blocks.push_back({p, b});
  }
  return blocks;
}

std::int64_t total_rows(const std::vector<PositionsView> &positions) {
  std::int64_t rows = 0;
  for (const PositionsView &v : positions)
    rows += static_cast<std::int64_t>(v.size);
  return rows;
}

} // namespace

PackLayout pack_layout(const TextsView &texts, const std::vector<PositionsView> &positions,
                       int requested) {
  PackLayout layout;
  layout.header = static_cast<std::int64_t>(sizeof pack_header - 1);
  layout.starts.resize(positions.size());
  for (std::size_t p = 0; p < positions.size(); ++p) {
    const std::size_t count =
        (positions[p].size + PackLayout::block_rows - 1) / PackLayout::block_rows;
    layout.starts[p].assign(count + 1, 0);
  }
  const std::vector<PackBlock> blocks = pack_blocks(positions);
  const std::int64_t n = static_cast<std::int64_t>(blocks.size());
  const int team = team_for(requested, total_rows(positions), texts_per_thread);
  std::atomic<bool> outside{false};
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t k = 0; k < n; ++k) {
    const PackBlock &at = blocks[static_cast<std::size_t>(k)];
    const PositionsView &v = positions[at.part];
    const std::size_t begin = at.block * PackLayout::block_rows;
    const std::size_t end = std::min(v.size, begin + PackLayout::block_rows);
    std::int64_t bytes = 0;
    for (std::size_t r = begin; r < end; ++r) {
      const int position = v.data[r];
      if (position < 1 || static_cast<std::size_t>(position) > texts.count) {
        outside = true;
        break;
      }
      const std::size_t i = static_cast<std::size_t>(position) - 1;
      bytes += digit_count(position) + 2 + packed_field_bytes(texts.text(i), texts.length(i));
    }
    layout.starts[at.part][at.block + 1] = bytes;
  }
  if (outside)
    throw std::invalid_argument("A position of a packed part is outside the texts.");
  for (std::vector<std::int64_t> &starts : layout.starts) {
    starts[0] = layout.header;
    for (std::size_t b = 1; b < starts.size(); ++b)
      starts[b] += starts[b - 1];
  }
  return layout;
}

void pack_parts(const TextsView &texts, const std::vector<PositionsView> &positions,
                const PackLayout &layout, const std::vector<char *> &out, int requested) {
  for (std::size_t p = 0; p < positions.size(); ++p)
    std::memcpy(out[p], pack_header, static_cast<std::size_t>(layout.header));
  const std::vector<PackBlock> blocks = pack_blocks(positions);
  const std::int64_t n = static_cast<std::int64_t>(blocks.size());
  const int team = team_for(requested, total_rows(positions), texts_per_thread);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t k = 0; k < n; ++k) {
    const PackBlock &at = blocks[static_cast<std::size_t>(k)];
    const PositionsView &v = positions[at.part];
    const std::size_t begin = at.block * PackLayout::block_rows;
    const std::size_t end = std::min(v.size, begin + PackLayout::block_rows);
    char *w = out[at.part] + layout.starts[at.part][at.block];
    for (std::size_t r = begin; r < end; ++r) {
      const int position = v.data[r];
      w = std::to_chars(w, w + 16, position).ptr;
      *w++ = '\t';
      const std::size_t i = static_cast<std::size_t>(position) - 1;
      const char *p = texts.text(i);
      const int length = texts.length(i);
      if (packed_field_bytes(p, length) == length) {
        if (length > 0)
          std::memcpy(w, p, static_cast<std::size_t>(length));
        w += length;
      } else {
        *w++ = '"';
        for (int c = 0; c < length; ++c) {
          *w++ = p[c];
          if (p[c] == '"')
            *w++ = '"';
        }
        *w++ = '"';
      }
      *w++ = '\n';
    }
  }
}

void write_byte_files(const std::vector<const char *> &data, const std::vector<std::size_t> &sizes,
                      const std::vector<std::string> &paths, int requested) {
  const std::int64_t n = static_cast<std::int64_t>(paths.size());
  std::vector<std::string> failure(paths.size());
  const int team = team_for(requested, n, 1);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t f = 0; f < n; ++f) {
    const std::size_t k = static_cast<std::size_t>(f);
    std::FILE *out = std::fopen(paths[k].c_str(), "wb");
    if (!out) {
      failure[k] = std::strerror(errno);
      continue;
    }
    const bool whole = sizes[k] == 0 || std::fwrite(data[k], 1, sizes[k], out) == sizes[k];
    const int error = whole ? 0 : errno;
    if (std::fclose(out) != 0 || !whole)
      failure[k] = std::strerror(whole ? errno : error);
  }
  for (std::size_t k = 0; k < failure.size(); ++k) {
    if (!failure[k].empty())
      throw std::runtime_error("The file " + paths[k] + " could not be written: " + failure[k] +
                               ".");
  }
}

std::vector<int> text_integers(const TextsView &texts, int requested) {
  const std::size_t n = texts.count;
  std::vector<int> out(n);
  std::atomic<bool> refused{false};
  const int team = team_for(requested, static_cast<std::int64_t>(n), texts_per_thread);
#pragma omp parallel for num_threads(team) schedule(static)
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(n); ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const char *p = texts.text(i);
    const int length = texts.length(i);
    std::int64_t value = 0;
    bool ok = length > 0 && length <= 10;
    for (int c = 0; c < length && ok; ++c) {
      ok = p[c] >= '0' && p[c] <= '9';
      value = value * 10 + (p[c] - '0');
    }
    if (!ok || value > 2147483647) {
      refused = true;
      continue;
    }
    out[i] = static_cast<int>(value);
  }
  if (refused)
    throw std::invalid_argument("A text of the positions is not a whole number of an R vector.");
  return out;
}

namespace {

// Calls `row(field, bytes, quoted)` for each row of a packed part in turn, with the bytes of its
// sequence field: inside its quotes when `quoted`, where doubled quotes stand for one. Throws
// std::invalid_argument when the bytes are not such a part.
template <class Row> void read_packed_rows(const char *bytes, std::size_t size, Row &&row) {
  const std::size_t header = sizeof pack_header - 1;
  if (size < header || std::memcmp(bytes, pack_header, header) != 0)
    throw std::invalid_argument("A packed part must start with its header.");
  const char *p = bytes + header;
  const char *const end = bytes + size;
  auto refuse = []() { throw std::invalid_argument("A packed part ends inside a row."); };
  while (p < end) {
    const char *tab = static_cast<const char *>(std::memchr(p, '\t', end - p));
    if (!tab)
      refuse();
    p = tab + 1;
    if (p < end && *p == '"') {
      // Quoted: up to the quote that no second quote follows.
      const char *const field = ++p;
      while (true) {
        if (p >= end)
          refuse();
        if (*p == '"') {
          if (p + 1 < end && p[1] == '"') {
            p += 2;
            continue;
          }
          break;
        }
        ++p;
      }
      row(field, static_cast<std::size_t>(p - field), true);
      ++p;
      if (p >= end || *p != '\n')
        refuse();
    } else {
      const char *line = static_cast<const char *>(std::memchr(p, '\n', end - p));
      if (!line)
        refuse();
      row(p, static_cast<std::size_t>(line - p), false);
      p = line;
    }
    ++p;
  }
}

// The bytes of the text of a field as read_packed_rows() gives it: inside quotes, every quote
// is doubled.
std::size_t field_text_bytes(const char *p, std::size_t n, bool quoted) {
  return quoted ? n - static_cast<std::size_t>(std::count(p, p + n, '"')) / 2 : n;
}

// Appends the text of such a field to `out`, its doubled quotes made one.
void append_field(TextBuffer &out, const char *p, std::size_t n, bool quoted) {
  if (!quoted) {
    out.bytes.insert(out.bytes.end(), p, p + n);
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      out.bytes.push_back(p[k]);
      k += p[k] == '"' ? 1 : 0;
    }
  }
  out.offsets.push_back(static_cast<std::int64_t>(out.bytes.size()));
}

bool is_owned(const std::vector<char> &owned, std::size_t length) {
  return length < owned.size() && owned[length] != 0;
}

} // namespace

TextBuffer unpack_part(const char *bytes, std::size_t size) {
  // One pass sizes the buffers, so that neither grows (and is held twice) while it fills.
  std::size_t rows = 0, text_bytes = 0;
  read_packed_rows(bytes, size, [&](const char *p, std::size_t n, bool quoted) {
    ++rows;
    text_bytes += field_text_bytes(p, n, quoted);
  });
  TextBuffer out;
  out.bytes.reserve(text_bytes);
  out.offsets.reserve(rows + 1);
  read_packed_rows(bytes, size, [&](const char *p, std::size_t n, bool quoted) {
    append_field(out, p, n, quoted);
  });
  return out;
}

BandTexts unpack_band(const char *bytes, std::size_t size, const std::vector<char> &owned) {
  // The first pass finds each row's side and sizes both sides' buffers.
  std::vector<char> side;
  std::size_t owned_bytes = 0, partner_bytes = 0;
  read_packed_rows(bytes, size, [&](const char *p, std::size_t n, bool quoted) {
    const std::size_t length = field_text_bytes(p, n, quoted);
    const bool mine = is_owned(owned, length);
    side.push_back(mine ? 1 : 0);
    (mine ? owned_bytes : partner_bytes) += length;
  });
  const std::size_t owned_rows = static_cast<std::size_t>(std::count(side.begin(), side.end(), 1));
  BandTexts out;
  out.owned.bytes.reserve(owned_bytes);
  out.owned.offsets.reserve(owned_rows + 1);
  out.owned_at.reserve(owned_rows);
  out.partners.bytes.reserve(partner_bytes);
  out.partners.offsets.reserve(side.size() - owned_rows + 1);
  out.partner_at.reserve(side.size() - owned_rows);
  std::size_t row = 0;
  read_packed_rows(bytes, size, [&](const char *p, std::size_t n, bool quoted) {
    // Positions fit an int: a part holds at most 2^31 - 1 rows of an R vector.
    const int position = static_cast<int>(row) + 1;
    if (side[row++]) {
      append_field(out.owned, p, n, quoted);
      out.owned_at.push_back(position);
    } else {
      append_field(out.partners, p, n, quoted);
      out.partner_at.push_back(position);
    }
  });
  return out;
}

namespace {

// Copies the text of a field as read_packed_rows() gives it to `w`, its doubled quotes made
// one; the bytes written.
std::size_t copy_field(char *w, const char *p, std::size_t n, bool quoted) {
  if (!quoted) {
    if (n > 0)
      std::memcpy(w, p, n);
    return n;
  }
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    w[at++] = p[k];
    k += p[k] == '"' ? 1 : 0;
  }
  return at;
}

// One block's rows in a band: how many, and on each side how many rows and bytes; then where
// its rows start in the input and on each side.
struct BlockShare {
  std::size_t rows = 0, owned_rows = 0, owned_bytes = 0, partner_bytes = 0;
  std::size_t first_row = 0, owned_row = 0, owned_byte = 0, partner_row = 0, partner_byte = 0;
};

// The band of rows dealt in `blocks` blocks to a team of `team` threads, the texts of the lengths
// of `owned` on one side (every text when it is null), in two regions: the first sizes each
// block's share of both sides, the second fills the room made for them between the two.
// `each(b, scratch, row)` calls row(field, bytes, quoted) for every row of block b in
// order (as read_packed_rows() does), `scratch` being a buffer of the calling thread's own; it
// may throw, and the first exception is rethrown after the region.
template <class EachRow>
BandTexts split_blocks(std::size_t blocks, const std::vector<char> *owned, int team,
                       EachRow &&each) {
  auto mine = [owned](std::size_t length) { return !owned || is_owned(*owned, length); };
  std::vector<BlockShare> share(blocks);
  auto run = [&](auto &&body) {
    LocalRegion region;
#pragma omp parallel num_threads(team)
    {
      std::vector<char> scratch;
#pragma omp for schedule(dynamic, 1)
      for (std::int64_t k = 0; k < static_cast<std::int64_t>(blocks); ++k)
        region.attempt([&] { body(static_cast<std::size_t>(k), scratch); });
    }
    region.rethrow();
  };
  run([&](std::size_t b, std::vector<char> &scratch) {
    BlockShare &s = share[b];
    each(b, scratch, [&](const char *p, std::size_t n, bool quoted) {
      const std::size_t length = field_text_bytes(p, n, quoted);
      const bool side = mine(length);
      ++s.rows;
      s.owned_rows += side ? 1 : 0;
      (side ? s.owned_bytes : s.partner_bytes) += length;
    });
  });
  BlockShare total;
  for (BlockShare &s : share) {
    s.first_row = total.rows;
    s.owned_row = total.owned_rows;
    s.owned_byte = total.owned_bytes;
    s.partner_row = total.rows - total.owned_rows;
    s.partner_byte = total.partner_bytes;
    total.rows += s.rows;
    total.owned_rows += s.owned_rows;
    total.owned_bytes += s.owned_bytes;
    total.partner_bytes += s.partner_bytes;
  }
  const std::size_t partner_rows = total.rows - total.owned_rows;
  BandTexts out;
  out.owned.bytes.resize(total.owned_bytes);
  out.owned.offsets.resize(total.owned_rows + 1);
  out.owned_at.resize(total.owned_rows);
  out.partners.bytes.resize(total.partner_bytes);
  out.partners.offsets.resize(partner_rows + 1);
  out.partner_at.resize(partner_rows);
  run([&](std::size_t b, std::vector<char> &scratch) {
    const BlockShare &s = share[b];
    std::size_t row = s.first_row, owned_row = s.owned_row, partner_row = s.partner_row;
    std::size_t owned_byte = s.owned_byte, partner_byte = s.partner_byte;
    each(b, scratch, [&](const char *p, std::size_t n, bool quoted) {
      // Positions fit an int: a part holds at most 2^31 - 1 rows of an R vector.
      const int position = static_cast<int>(++row);
      if (mine(field_text_bytes(p, n, quoted))) {
        owned_byte += copy_field(out.owned.bytes.data() + owned_byte, p, n, quoted);
        out.owned.offsets[++owned_row] = static_cast<std::int64_t>(owned_byte);
        out.owned_at[owned_row - 1] = position;
      } else {
        partner_byte += copy_field(out.partners.bytes.data() + partner_byte, p, n, quoted);
        out.partners.offsets[++partner_row] = static_cast<std::int64_t>(partner_byte);
        out.partner_at[partner_row - 1] = position;
      }
    });
  });
  return out;
}

// Reads the `size` bytes at `from` of the open file `fd` into `out`; throws std::runtime_error
// naming `path` when they cannot be read, or the file holds fewer.
void read_range(int fd, const std::string &path, std::int64_t from, char *out, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n =
        ::pread(fd, out + at, size - at, static_cast<off_t>(from + static_cast<std::int64_t>(at)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error("The file " + path + " could not be read: " + std::strerror(errno) +
                               ".");
    if (n == 0)
      throw std::runtime_error("The file " + path + " is shorter than the part written to it.");
    at += static_cast<std::size_t>(n);
  }
}

// A file descriptor, closed when it goes.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

BandTexts split_band(const TextsView &texts, const std::vector<char> &owned, int requested) {
  constexpr std::size_t block_rows = PackLayout::block_rows;
  const std::size_t blocks = (texts.count + block_rows - 1) / block_rows;
  const int team = team_for(requested, static_cast<std::int64_t>(texts.count), texts_per_thread);
  return split_blocks(blocks, &owned, team, [&](std::size_t b, std::vector<char> &, auto &&row) {
    const std::size_t end = std::min(texts.count, (b + 1) * block_rows);
    for (std::size_t i = b * block_rows; i < end; ++i)
      row(texts.text(i), static_cast<std::size_t>(texts.length(i)), false);
  });
}

BandTexts read_band_file(const std::string &path, const std::vector<std::int64_t> &starts,
                         const std::vector<char> *owned, int requested) {
  const std::int64_t header = static_cast<std::int64_t>(sizeof pack_header - 1);
  if (starts.empty() || starts.front() != header)
    throw std::invalid_argument("A packed part's blocks must start after its header.");
  for (std::size_t b = 1; b < starts.size(); ++b) {
    if (starts[b] < starts[b - 1])
      throw std::invalid_argument("A packed part's blocks must follow each other.");
  }
  OpenFile file{::open(path.c_str(), O_RDONLY)};
  if (file.fd < 0)
    throw std::runtime_error("The file " + path + " could not be opened: " + std::strerror(errno) +
                             ".");
  char head[sizeof pack_header - 1];
  read_range(file.fd, path, 0, head, sizeof head);
  if (std::memcmp(head, pack_header, sizeof head) != 0)
    throw std::invalid_argument("A packed part must start with its header.");
  const std::size_t blocks = starts.size() - 1;
  const std::int64_t rows = static_cast<std::int64_t>(blocks * PackLayout::block_rows);
  const int team = team_for(requested, rows, texts_per_thread);
  // Each block's bytes are read whole into the thread's buffer after the header, so that
  // read_packed_rows() reads them as a part of their own.
  return split_blocks(
      blocks, owned, team, [&](std::size_t b, std::vector<char> &scratch, auto &&row) {
        const std::size_t size = static_cast<std::size_t>(starts[b + 1] - starts[b]);
        scratch.resize(sizeof head + size);
        std::memcpy(scratch.data(), head, sizeof head);
        read_range(file.fd, path, starts[b], scratch.data() + sizeof head, size);
        read_packed_rows(scratch.data(), scratch.size(), row);
      });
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

// Two position-dependent sums over the bytes, taken a word of 8 at a time; the state carries a
// word left incomplete at the end of one block into the next, so that the digest does not
// depend on where the blocks end.
class PartDigest {
public:
  void add(const char *p, std::size_t n) {
    bytes_ += n;
    std::size_t i = 0;
    while (i < n && filled_ != 0)
      take(p[i++]);
    // Whole words as the bytes would fill them one by one, lowest byte first.
    for (; i + 8 <= n; i += 8) {
      word_ = 0;
      for (int k = 0; k < 8; ++k)
        word_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
      mix();
    }
    while (i < n)
      take(p[i++]);
  }
  std::string finish() {
    if (filled_)
      mix();
    char text[64];
    std::snprintf(text, sizeof text, "%llu-%016llx%016llx", static_cast<unsigned long long>(bytes_),
                  static_cast<unsigned long long>(a_), static_cast<unsigned long long>(b_));
    return text;
  }

private:
  void take(char c) {
    word_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * filled_);
    if (++filled_ == 8)
      mix();
  }
  void mix() {
    a_ = (a_ ^ word_) * 0x100000001b3ULL;
    a_ ^= a_ >> 29;
    b_ = (b_ + word_ * 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
    b_ ^= b_ >> 31;
    word_ = 0;
    filled_ = 0;
  }
  std::uint64_t a_ = 0xcbf29ce484222325ULL, b_ = 0x94d049bb133111ebULL, word_ = 0;
  std::uint64_t bytes_ = 0;
  int filled_ = 0;
};

// The bytes of a part, in blocks of about a megabyte, each handed to `sink` and then to the
// digest, which is returned.
template <class Sink>
std::string emit_text_part(const std::vector<std::string> &names, const std::vector<PartSet> &sets,
                           Sink &&sink) {
  PartDigest digest;
  std::string buffer = "position";
  for (const std::string &name : names)
    buffer.append("\t").append(name);
  buffer.push_back('\n');
  constexpr std::size_t flush_bytes = 1 << 20;
  auto flush = [&]() {
    sink(buffer);
    digest.add(buffer.data(), buffer.size());
    buffer.clear();
  };
  for (const PartSet &set : sets) {
    for (const int position : set.positions) {
      buffer.append(std::to_string(position));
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
  return digest.finish();
}

} // namespace

std::string write_text_part(const std::string &path, const std::vector<std::string> &names,
                            const std::vector<PartSet> &sets) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno) + ".");
  bool failed = false;
  const std::string digest = emit_text_part(names, sets, [&](const std::string &block) {
    if (!failed && !block.empty() &&
        std::fwrite(block.data(), 1, block.size(), file) != block.size())
      failed = true;
  });
  const int error = failed ? errno : 0;
  if (std::fclose(file) != 0 || failed)
    throw std::runtime_error("Writing " + path +
                             " failed: " + std::strerror(error ? error : errno) + ".");
  return digest;
}

std::string text_part_digest(const std::vector<std::string> &names,
                             const std::vector<PartSet> &sets) {
  return emit_text_part(names, sets, [](const std::string &) {});
}

std::vector<PartOutcome> write_text_parts(const std::vector<std::string> &names,
                                          const std::vector<PartFile> &parts, bool write,
                                          int requested) {
  const std::int64_t n = static_cast<std::int64_t>(parts.size());
  std::vector<PartOutcome> out(parts.size());
  std::atomic<bool> failed{false};
  const int team = team_for(requested, n, 1);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::int64_t f = 0; f < n; ++f) {
    if (failed.load(std::memory_order_relaxed))
      continue;
    const PartFile &part = parts[static_cast<std::size_t>(f)];
    PartOutcome &outcome = out[static_cast<std::size_t>(f)];
    try {
      outcome.digest =
          write ? write_text_part(part.path, names, part.sets) : text_part_digest(names, part.sets);
    } catch (const std::exception &e) {
      failed = true;
      outcome.error = e.what();
    } catch (...) {
      failed = true;
      outcome.error = "Writing " + part.path + " failed.";
    }
  }
  return out;
}

namespace {

// The digest of a file's bytes, or an empty string when it cannot be read whole.
std::string file_digest(const std::string &path, std::vector<char> &block) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file)
    return std::string();
  PartDigest digest;
  std::size_t got = 0;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0)
    digest.add(block.data(), got);
  const bool whole = std::ferror(file) == 0;
  std::fclose(file);
  return whole ? digest.finish() : std::string();
}

} // namespace

std::vector<std::string> file_digests(const std::vector<std::string> &paths, int requested) {
  const std::int64_t n = static_cast<std::int64_t>(paths.size());
  std::vector<std::string> out(paths.size());
  const int team = team_for(requested, n, 1);
  LocalRegion region;
#pragma omp parallel num_threads(team)
  {
    // Each thread's block, allocated once for all of its files.
    std::vector<char> block;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t f = 0; f < n; ++f) {
      region.attempt([&] {
        if (block.empty())
          block.resize(std::size_t{1} << 20);
        out[static_cast<std::size_t>(f)] = file_digest(paths[static_cast<std::size_t>(f)], block);
      });
    }
  }
  region.rethrow();
  return out;
}
