// Reading chosen columns of a tab-separated table into byte buffers. A thread of its own reads
// a large plain file, or inflates a gzip file through zlib, into blocks that it hands over
// through a short queue; the caller's thread reads a small file or a pipe itself, in large
// blocks. Either way the unfinished last record of a block is kept for the next one. A block
// without any '"' cannot hold a line end inside a field, so it is cut at line ends into one stretch
// per worker; each worker parses its stretch into buffers of its own, and the team then copies them
// into the shared columns, each worker to a range no other touches. A block with quotes is parsed
// serially.

#include "input_reading.h"

#include "memory_budget.h"
#include "region_failure.h"
#include "team_policy.h"

#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

constexpr std::size_t raw_block_bytes = std::size_t{4} << 20; // bytes read from the file at once
constexpr std::size_t first_header_block = std::size_t{1} << 16;
constexpr std::size_t header_limit = std::size_t{1} << 20;
// A record without a line end beyond this holds a field no R string can, whatever its columns.
constexpr std::size_t record_limit = INT_MAX;
constexpr std::chrono::milliseconds wait_step{100};
// Bytes handed from the reading thread to the parsing team at once, and how many such blocks
// may wait: small enough that parsing starts early and the last block is parsed soon after the
// reading ends, large enough that each parse region has work for its team.
constexpr std::size_t feed_block_bytes = std::size_t{8} << 20;
constexpr std::size_t feed_blocks_ahead = 4;

bool gzip_magic(const unsigned char *p) { return p[0] == 0x1f && p[1] == 0x8b; }

// The bytes of a file, inflated when it is gzip-compressed (concatenated members are read one
// after the other; anything else after the last member is an error). Reads never block for long:
// a pipe or device is polled, and `waiting` (the caller's stop check) runs while it has no data.
class InputFile {
public:
  InputFile(const std::string &path, const std::function<void()> &waiting)
      : path_(path), waiting_(waiting) {
    errno = 0;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0)
      throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno) + ".");
    struct stat info;
    regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    if (regular_)
      size_ = static_cast<std::int64_t>(info.st_size);
    if (regular_) // a regular file never blocks; reads of it need no polling
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    in_.resize(regular_ ? static_cast<std::size_t>(std::min<std::int64_t>(
                              static_cast<std::int64_t>(raw_block_bytes), size_ + 2))
                        : raw_block_bytes);
    fill_input(2);
    gzip_ = have_ >= 2 && gzip_magic(in_.data() + at_);
    if (gzip_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        ::close(fd_);
        throw std::runtime_error("Cannot read " + path + ": zlib could not start.");
      }
    }
  }
  ~InputFile() {
    if (gzip_)
      inflateEnd(&z_);
    ::close(fd_);
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // The bytes of a plain regular file, or -1 (compressed, or not a regular file).
  std::int64_t plain_size() const { return regular_ && !gzip_ ? size_ : -1; }

  // The bytes the whole file gives: a plain regular file's size, or for a regular gzip file an
  // estimate from the bytes inflated so far over the compressed bytes they took (counted here
  // over every member, as zlib's totals start again with each); -1 for a pipe, or before any
  // byte is inflated. Read on the thread that reads the file.
  std::int64_t expected_size() const {
    if (!gzip_)
      return plain_size();
    if (!regular_ || inflated_ == 0 || consumed_ == 0)
      return -1;
    return static_cast<std::int64_t>(static_cast<double>(inflated_) /
                                     static_cast<double>(consumed_) * static_cast<double>(size_));
  }

  bool compressed() const { return gzip_; }

  // What runs while a pipe has no data, from now on.
  void wait_with(std::function<void()> waiting) { waiting_ = std::move(waiting); }

  // The same for a plain regular file, its reads spread over a team of `team` threads, each at
  // offsets of its own: copying a file from the system's cache is too slow on one thread for
  // a team that parses. Anything else is read as append() reads it.
  bool append_spread(std::string &buffer, std::size_t want, int team) {
    if (!regular_ || gzip_ || team < 2)
      return append(buffer, want);
    const std::int64_t left = std::max<std::int64_t>(0, size_ - raw_read_);
    want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(want), left + static_cast<std::int64_t>(have_) + 1));
    const std::size_t before = buffer.size();
    buffer.resize(before + want);
    // Bytes read ahead at the start (the first block's, for the gzip magic) come first.
    std::size_t got = std::min(want, have_);
    if (got > 0)
      std::memcpy(&buffer[before], in_.data() + at_, got);
    at_ += got;
    have_ -= got;
    const std::size_t rest = want - got;
    if (rest > 0 && !raw_end_) {
      const std::size_t piece = (rest + static_cast<std::size_t>(team) - 1) / team;
      std::vector<std::size_t> done(static_cast<std::size_t>(team), 0);
      std::vector<int> failed(static_cast<std::size_t>(team), 0);
      char *out = &buffer[before + got];
      const std::int64_t offset = raw_read_;
#pragma omp parallel for num_threads(team) schedule(static, 1)
      for (int k = 0; k < team; ++k) {
        const std::size_t from = std::min(rest, piece * k), to = std::min(rest, from + piece);
        std::size_t at = from;
        while (at < to) {
          const ssize_t n = ::pread(fd_, out + at, to - at, offset + static_cast<off_t>(at));
          if (n > 0) {
            at += static_cast<std::size_t>(n);
          } else if (n == 0) {
            break;
          } else if (errno != EINTR) {
            failed[k] = errno;
            break;
          }
        }
        done[k] = at - from;
      }
      // The bytes read are those before the first piece that fell short: the file ends there.
      std::size_t read = 0;
      for (int k = 0; k < team; ++k) {
        if (failed[k] != 0)
          throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(failed[k]) + ".");
        read += done[k];
        if (done[k] < std::min(rest, piece * (k + 1)) - std::min(rest, piece * k))
          break;
      }
      got += read;
      raw_read_ += static_cast<std::int64_t>(read);
      if (read < rest)
        raw_end_ = true;
    }
    buffer.resize(before + got);
    if (raw_end_ && have_ == 0)
      ended_ = true;
    return !ended_;
  }

  // Appends up to `want` bytes to `buffer`; returns false once the file has ended.
  bool append(std::string &buffer, std::size_t want) {
    if (regular_ && !gzip_) {
      // No more room than the rest of a regular file and one byte to see its end: a block far
      // beyond a small file costs more to clear than the file costs to read.
      const std::int64_t left = std::max<std::int64_t>(0, size_ - raw_read_);
      want = static_cast<std::size_t>(std::min<std::int64_t>(
          static_cast<std::int64_t>(want), left + static_cast<std::int64_t>(have_) + 1));
    }
    const std::size_t before = buffer.size();
    buffer.resize(before + want);
    std::size_t got = 0;
    while (got < want && !ended_) {
      char *out = &buffer[before + got];
      const std::size_t room = want - got;
      if (!gzip_) {
        if (have_ == 0 && regular_ && !raw_end_) {
          // A regular file is read straight into the buffer, without the staging copy.
          const ssize_t n = ::read(fd_, out, room);
          if (n > 0) {
            got += static_cast<std::size_t>(n);
            raw_read_ += n;
          } else if (n == 0) {
            raw_end_ = true;
          } else if (errno != EINTR) {
            throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno) + ".");
          }
          continue;
        }
        if (have_ == 0 && !fill_input(1)) {
          ended_ = true;
          break;
        }
        const std::size_t n = std::min(room, have_);
        std::memcpy(out, in_.data() + at_, n);
        at_ += n;
        have_ -= n;
        got += n;
        continue;
      }
      got += inflate_into(out, room);
    }
    buffer.resize(before + got);
    return !ended_;
  }

private:
  // Reads from the file until at least `need` bytes are pending or the file ends; false when
  // none are pending at its end.
  bool fill_input(std::size_t need) {
    if (at_ > 0 && have_ > 0)
      std::memmove(in_.data(), in_.data() + at_, have_);
    at_ = 0;
    while (have_ < need && !raw_end_) {
      const ssize_t n = ::read(fd_, in_.data() + have_, in_.size() - have_);
      if (n > 0) {
        have_ += static_cast<std::size_t>(n);
        raw_read_ += n;
      } else if (n == 0) {
        raw_end_ = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for_data();
      } else if (errno != EINTR) {
        throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno) + ".");
      }
    }
    return have_ > 0;
  }

  // A pipe or device without data: wait in short steps, asking the caller whether to stop.
  void wait_for_data() {
    struct pollfd p = {fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait_step.count())) == 0)
      if (waiting_)
        waiting_();
  }

  std::size_t inflate_into(char *out, std::size_t room) {
    if (have_ == 0 && !fill_input(1)) {
      if (!member_done_)
        throw std::runtime_error("Cannot read " + path_ + ": unexpected end of file.");
      ended_ = true;
      return 0;
    }
    if (member_done_) {
      // Another member may follow; anything else after a complete stream is not gzip data.
      fill_input(2);
      if (have_ < 2 || !gzip_magic(in_.data() + at_))
        throw std::runtime_error("Cannot read " + path_ +
                                 ": it has data after the end of its gzip stream.");
      inflateReset(&z_);
      member_done_ = false;
    }
    const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30));
    z_.next_in = in_.data() + at_;
    z_.avail_in = static_cast<unsigned>(have_);
    z_.next_out = reinterpret_cast<unsigned char *>(out);
    z_.avail_out = ask;
    const int status = inflate(&z_, Z_NO_FLUSH);
    const std::size_t used = have_ - z_.avail_in;
    at_ += used;
    have_ -= used;
    const std::size_t made = ask - z_.avail_out;
    consumed_ += static_cast<std::int64_t>(used);
    inflated_ += static_cast<std::int64_t>(made);
    if (status == Z_STREAM_END) {
      member_done_ = true;
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && made == 0 && used == 0)) {
      throw std::runtime_error("Cannot read " + path_ + ": " +
                               (z_.msg ? z_.msg : "the gzip stream is damaged") + ".");
    }
    return made;
  }

  std::string path_;
  std::function<void()> waiting_;
  int fd_ = -1;
  bool regular_ = false;
  std::int64_t size_ = -1;
  std::int64_t raw_read_ = 0; // bytes read from the file so far
  bool gzip_ = false;
  std::int64_t consumed_ = 0, inflated_ = 0; // compressed bytes inflated, and what they gave
  z_stream z_;
  std::vector<unsigned char> in_;
  std::size_t at_ = 0, have_ = 0; // pending raw bytes: in_[at_, at_ + have_)
  bool raw_end_ = false, member_done_ = false, ended_ = false;
};

// Thrown on the reading thread when the reading stops while it waits for a pipe.
struct FeedStopped : std::exception {
  const char *what() const noexcept override { return "The reading stopped."; }
};

// The bytes of a file in blocks, read (and inflated, when it is compressed) on a thread of its
// own while the caller's team parses the blocks before, so that reading and inflating, serial by
// the nature of a file and of the format, overlap the parsing. The thread never calls back into
// the caller: while a pipe has no data it only watches the stop flag, and the caller's thread
// runs `between_blocks` while it waits for a block. A failure of the reading is rethrown on the
// caller's thread once the blocks before it are taken, so blocks arrive and fail in file order
// whatever the timing. Each block carries the file's expected size as the reading thread saw
// it (InputFile::expected_size()), so that the caller never reads the file's counters.
class BlockFeed {
public:
  // Throws std::system_error when the system cannot start the thread.
  BlockFeed(InputFile &in, std::size_t block, const std::function<void()> &between_blocks)
      : in_(in), block_(block), between_blocks_(between_blocks) {
    in_.wait_with([this] {
      if (stop_.load(std::memory_order_relaxed))
        throw FeedStopped();
    });
    thread_ = std::thread([this] { fill_blocks(); });
  }
  ~BlockFeed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    thread_.join();
  }
  BlockFeed(const BlockFeed &) = delete;
  BlockFeed &operator=(const BlockFeed &) = delete;

  // Appends the next block to `buffer` and sets `expected` to the file's expected size as the
  // block was read; returns false once the file has ended. Runs on the caller's thread.
  bool append(std::string &buffer, std::int64_t &expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (full_.empty() && !failure_ && !ended_) {
      if (ready_.wait_for(lock, wait_step) == std::cv_status::timeout && between_blocks_) {
        lock.unlock();
        between_blocks_();
        lock.lock();
      }
    }
    if (full_.empty()) {
      if (failure_)
        std::rethrow_exception(failure_);
      return false;
    }
    std::string block = std::move(full_.front().bytes);
    expected = full_.front().expected;
    full_.pop_front();
    const bool more = !(ended_ && full_.empty());
    lock.unlock();
    buffer.append(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
    lock.unlock();
    room_.notify_one();
    return more;
  }

private:
  struct Block {
    std::string bytes;
    std::int64_t expected;
  };

  void fill_blocks() {
    try {
      for (;;) {
        std::string block;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          room_.wait(lock, [this] { return stop_ || full_.size() < feed_blocks_ahead; });
          if (stop_)
            return;
          if (!spare_.empty()) { // a block already taken keeps its capacity
            block = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        const bool more = in_.append(block, block_);
        const std::int64_t expected = in_.expected_size();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          full_.push_back({std::move(block), expected});
          ended_ = !more;
        }
        ready_.notify_one();
        if (!more)
          return;
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
      }
      ready_.notify_one();
    }
  }

  InputFile &in_;
  const std::size_t block_;
  const std::function<void()> &between_blocks_;
  std::mutex mutex_;
  std::condition_variable ready_, room_; // a block to take; room for one more
  std::deque<Block> full_;               // read, in file order
  std::vector<std::string> spare_;       // taken, to be filled again
  bool ended_ = false;
  std::exception_ptr failure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Parsed { row, blank, incomplete, open_quote };

struct RecordEnd {
  const char *next; // the first byte after the record and its line end
  Parsed what;
  int fields;
  std::int64_t lines; // line ends crossed, quoted ones included
};

// Parses the record that starts at `p`, handing the bytes of field f to sink(f, bytes, count),
// possibly in several pieces. `last` says that the input ends at `end`; otherwise a record
// that reaches `end` is incomplete and nothing about it is final.
template <class Sink>
RecordEnd parse_record(const char *p, const char *end, bool last, Sink &&sink) {
  const char *const record = p;
  int field = 0;
  std::int64_t lines = 0;
  for (;;) {
    const bool quoted = p < end && *p == '"';
    if (quoted) {
      const char *q = p + 1;
      for (;;) {
        const char *close = static_cast<const char *>(std::memchr(q, '"', end - q));
        if (!close)
          return {record, last ? Parsed::open_quote : Parsed::incomplete, 0, 0};
        if (close + 1 == end && !last)
          return {record, Parsed::incomplete, 0, 0};
        lines += std::count(q, close, '\n');
        sink(field, q, static_cast<std::size_t>(close - q));
        if (close + 1 < end && close[1] == '"') {
          sink(field, close, 1);
          q = close + 2;
          continue;
        }
        p = close + 1;
        break;
      }
    }
    // The unquoted field, or what follows a closing quote, runs to the next tab or line end.
    const char *start = p;
    while (p < end && *p != '\t' && *p != '\n')
      ++p;
    if (p == end && !last)
      return {record, Parsed::incomplete, 0, 0};
    const char *stop = p;
    if ((p == end || *p == '\n') && stop > start && stop[-1] == '\r')
      --stop;
    if (stop > start)
      sink(field, start, static_cast<std::size_t>(stop - start));
    if (p < end && *p == '\t') {
      ++field;
      ++p;
      continue;
    }
    const bool blank = field == 0 && !quoted && stop == start;
    if (p < end) {
      ++p;
      ++lines;
    }
    return {p, blank ? Parsed::blank : Parsed::row, field + 1, lines};
  }
}

// One stretch of whole records, parsed by one worker into buffers of its own.
struct PieceRows {
  std::vector<std::string> bytes;              // per output column
  std::vector<std::vector<std::int64_t>> ends; // end of each row's text in `bytes`
  std::int64_t rows = 0;
  std::int64_t lines = 0;       // line ends in the stretch up to where parsing stopped
  std::int64_t error_line = -1; // line of the first bad record, counted from 0 in the stretch
  std::string error;            // its fault, to follow "Line N of <path> "

  void reset(std::size_t columns) { // keeps the buffers' capacity from the last block
    bytes.resize(columns);
    ends.resize(columns);
    for (std::string &b : bytes)
      b.clear();
    for (std::vector<std::int64_t> &e : ends)
      e.clear();
    rows = lines = 0;
    error_line = -1;
    error.clear();
  }
};

// Parses records from `p` until `end` (or until an incomplete one when !last) and returns
// where it stopped. `slot[f]` is the output column of field f, or -1.
const char *parse_stretch(const char *p, const char *end, bool last, const std::vector<int> &slot,
                          PieceRows &out) {
  const int width = static_cast<int>(slot.size());
  auto sink = [&](int field, const char *text, std::size_t count) {
    if (field < width && slot[field] >= 0)
      out.bytes[slot[field]].append(text, count);
  };
  std::vector<std::size_t> sizes(out.bytes.size());
  while (p < end) {
    for (std::size_t c = 0; c < sizes.size(); ++c)
      sizes[c] = out.bytes[c].size();
    const RecordEnd r = parse_record(p, end, last, sink);
    if (r.what == Parsed::incomplete || r.what == Parsed::open_quote) {
      for (std::size_t c = 0; c < sizes.size(); ++c)
        out.bytes[c].resize(sizes[c]);
      if (r.what == Parsed::open_quote) {
        out.error_line = out.lines;
        out.error = "opens a quoted field that is not closed before the end of the file.";
      }
      return p;
    }
    if (r.what == Parsed::row) {
      if (r.fields != width) {
        out.error_line = out.lines;
        out.error = "has " + std::to_string(r.fields) + (r.fields == 1 ? " field" : " fields") +
                    "; the header has " + std::to_string(width) + ".";
        return p;
      }
      for (std::size_t c = 0; c < out.bytes.size(); ++c) {
        out.ends[c].push_back(static_cast<std::int64_t>(out.bytes[c].size()));
      }
      ++out.rows;
    }
    out.lines += r.lines;
    p = r.next;
  }
  return p;
}

std::string line_error(const std::string &path, std::int64_t line, const std::string &fault) {
  return "Line " + std::to_string(line) + " of " + path + " " + fault;
}

// Header names R can hold and the line ends the reader takes: a carriage return inside a name
// means lines that end in CR alone, which would read as one long line.
void check_header(const std::vector<std::string> &fields, const std::string &path) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].find('\0') != std::string::npos)
      throw std::runtime_error("Column " + std::to_string(f + 1) + " of the header of " + path +
                               " has a NUL byte in its name; R strings cannot hold one.");
    if (fields[f].find('\r') != std::string::npos)
      throw std::runtime_error("The header of " + path + " holds a carriage return inside " +
                               "column " + std::to_string(f + 1) + ": its lines end in CR " +
                               "alone, which the reader does not take; end them in LF or CRLF.");
  }
}

// Reads up to the end of the first non-blank record into `buffer`, returning its fields;
// `used` and `lines` say how many bytes and line ends it took. Each read asks for as many bytes
// as the buffer holds, so a long header is parsed again only a logarithmic number of times.
std::vector<std::string> take_header(InputFile &in, const std::string &path, std::string &buffer,
                                     bool &more, std::size_t &used, std::int64_t &lines,
                                     const std::function<void()> &between_blocks) {
  std::vector<std::string> fields;
  auto sink = [&](int field, const char *text, std::size_t count) {
    if (fields.size() <= static_cast<std::size_t>(field))
      fields.resize(field + 1);
    fields[field].append(text, count);
  };
  used = 0;
  lines = 0;
  std::size_t skip = 0; // a UTF-8 byte-order mark
  for (;;) {
    if (buffer.size() - used > header_limit)
      throw std::runtime_error("The header of " + path + " is longer than 1 MB without a line " +
                               "end; is it a table of tab-separated values?");
    if (more)
      more = in.append(buffer, std::max(first_header_block, buffer.size()));
    if (between_blocks)
      between_blocks();
    if (used == 0 && buffer.compare(0, 3, "\xEF\xBB\xBF") == 0)
      skip = 3;
    const char *begin = buffer.data() + std::max(used, skip);
    const char *end = buffer.data() + buffer.size();
    while (begin < end || !more) {
      if (begin == end)
        throw std::runtime_error(path + " is empty: it has no header line.");
      fields.clear();
      const RecordEnd r = parse_record(begin, end, !more, sink);
      if (r.what == Parsed::incomplete)
        break;
      if (r.what == Parsed::open_quote) {
        throw std::runtime_error(line_error(path, lines + 1,
                                            "opens a quoted field that is "
                                            "not closed before the end of the "
                                            "file."));
      }
      lines += r.lines;
      begin = r.next;
      used = static_cast<std::size_t>(begin - buffer.data());
      if (r.what == Parsed::row) {
        fields.resize(static_cast<std::size_t>(r.fields));
        check_header(fields, path);
        return fields;
      }
    }
  }
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i ? ", " : "") + names[i];
  return out;
}

// The rows and bytes read so far against what a call may hold; an error naming the file and the
// size reached once they pass it, checked after every block, so a file that inflates without end
// stops within one block of the budget.
void check_size(const TsvColumns &out, const std::string &buffer, const std::string &path,
                std::int64_t lines, std::int64_t budget) {
  if (out.rows > INT_MAX)
    throw std::runtime_error("Reading " + path + " stopped at line " + std::to_string(lines) +
                             ": it has more than 2147483647 rows, beyond 32-bit positions.");
  double held = static_cast<double>(buffer.size());
  for (const TextColumn &col : out.columns)
    held += static_cast<double>(col.bytes.size()) + 8.0 * static_cast<double>(col.offsets.size());
  if (held > static_cast<double>(budget))
    throw std::runtime_error("Reading " + path + " stopped at line " + std::to_string(lines) +
                             ": its columns took " + readable_bytes(held) + ", more than the " +
                             readable_bytes(static_cast<double>(budget)) +
                             " of memory the call can use; read fewer columns, or the file in "
                             "parts.");
}

// Where each stretch starts: just after a line end, so that each holds whole records.
std::vector<const char *> stretch_bounds(const char *start, const char *cut, int pieces) {
  std::vector<const char *> bounds(static_cast<std::size_t>(pieces) + 1, cut);
  bounds[0] = start;
  for (int t = 1; t < pieces; ++t) {
    const char *target = std::max(bounds[t - 1], start + (cut - start) / pieces * t);
    const void *nl = target < cut ? std::memchr(target, '\n', cut - target) : nullptr;
    bounds[t] = nl ? static_cast<const char *>(nl) + 1 : cut;
  }
  return bounds;
}

// Appends the stretches' rows to the columns, in stretch order; each worker copies one stretch.
void append_pieces(std::vector<PieceRows> &pieces, int used, std::vector<TextColumn> &columns,
                   int team) {
  const std::size_t n_columns = columns.size();
  const std::int64_t first_row = columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].size());
  std::vector<std::int64_t> row_base(static_cast<std::size_t>(used) + 1, 0);
  for (int t = 0; t < used; ++t)
    row_base[t + 1] = row_base[t] + pieces[t].rows;
  std::vector<std::vector<std::int64_t>> byte_base(n_columns);
  for (std::size_t c = 0; c < n_columns; ++c) {
    TextColumn &col = columns[c];
    byte_base[c].assign(static_cast<std::size_t>(used) + 1, 0);
    byte_base[c][0] = static_cast<std::int64_t>(col.bytes.size());
    for (int t = 0; t < used; ++t) {
      byte_base[c][t + 1] = byte_base[c][t] + static_cast<std::int64_t>(pieces[t].bytes[c].size());
    }
    col.bytes.resize(static_cast<std::size_t>(byte_base[c][used]));
    col.offsets.resize(col.offsets.size() + static_cast<std::size_t>(row_base[used]));
  }
#pragma omp parallel for num_threads(team) schedule(static, 1)
  for (int t = 0; t < used; ++t) {
    for (std::size_t c = 0; c < n_columns; ++c) {
      TextColumn &col = columns[c];
      const std::string &bytes = pieces[t].bytes[c];
      const std::int64_t base = byte_base[c][t];
      if (!bytes.empty())
        std::memcpy(&col.bytes[static_cast<std::size_t>(base)], bytes.data(), bytes.size());
      std::int64_t *offsets = col.offsets.data() + first_row + row_base[t] + 1;
      const std::vector<std::int64_t> &ends = pieces[t].ends[c];
      for (std::size_t j = 0; j < ends.size(); ++j)
        offsets[j] = base + ends[j];
    }
  }
}

// Room in the columns for the whole file, scaled from the columns after this block (the columns
// so far and the block's pieces) by the bytes the file is expected to give over the bytes whose
// records are parsed, so that the columns are not moved block after block as they grow, each
// move holding the old and the new room at once. Made at the first block (`first`), and again
// from the newer estimate only when a block would not fit, then at least a quarter larger, so
// that estimates that keep falling short move the columns a bounded number of times. Room never
// written costs no resident memory, hence `generous`; but an estimate far too large (a first
// block that compresses far better than the rest) must not ask for more than the call may hold,
// so the room stays within `budget`, and room the system refuses is left to the columns' growth.
void reserve_columns(std::vector<TextColumn> &columns, std::int64_t parsed, std::int64_t expected,
                     double generous, std::int64_t budget, const std::vector<PieceRows> &pieces,
                     int used, bool first) {
  const double scale =
      std::max(1.0, generous * static_cast<double>(expected) / static_cast<double>(parsed));
  auto make_room = [&](auto &v, double needed) {
    const double capacity = static_cast<double>(v.capacity());
    if (!first && needed <= capacity)
      return;
    const double most = static_cast<double>(budget) / sizeof(v[0]);
    const double room =
        std::max(needed, std::min(most, std::max(needed * scale, first ? 0.0 : 1.25 * capacity)));
    try {
      v.reserve(static_cast<std::size_t>(room) + 2);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double bytes = static_cast<double>(columns[c].bytes.size());
    double rows = static_cast<double>(columns[c].offsets.size());
    for (int t = 0; t < used; ++t) {
      bytes += static_cast<double>(pieces[t].bytes[c].size());
      rows += static_cast<double>(pieces[t].ends[c].size());
    }
    make_room(columns[c].bytes, bytes);
    make_room(columns[c].offsets, rows);
  }
}

} // namespace

std::vector<std::string> read_tsv_header(const std::string &path,
                                         const std::function<void()> &between_blocks) {
  InputFile in(path, between_blocks);
  std::string buffer;
  bool more = true;
  std::size_t used = 0;
  std::int64_t lines = 0;
  return take_header(in, path, buffer, more, used, lines, between_blocks);
}

TsvColumns read_tsv_columns(const std::string &path, const std::vector<std::string> &names,
                            int requested_threads, std::size_t block_bytes,
                            std::int64_t memory_limit,
                            const std::function<void()> &between_blocks) {
  // As many stretches as the team asked for; `omp for` deals them to the team that runs.
  const int threads = team_for(requested_threads);
  block_bytes = std::max<std::size_t>(1, block_bytes);
  InputFile in(path, between_blocks);
  std::string buffer;
  bool more = true;
  std::size_t used = 0;
  std::int64_t lines_done = 0; // line ends before `used`
  TsvColumns out;
  out.header = take_header(in, path, buffer, more, used, lines_done, between_blocks);
  const std::int64_t budget = std::min(memory_limit, memory_budget(threads));

  // slot[f]: the column read from field f, or -1; a name asked for twice is read once and
  // copied into place at the end (`first_ask`).
  std::vector<int> slot(out.header.size(), -1);
  std::vector<int> first_ask(names.size(), -1);
  std::vector<TextColumn> read;
  for (std::size_t c = 0; c < names.size(); ++c) {
    const auto found = std::count(out.header.begin(), out.header.end(), names[c]);
    if (found == 0) {
      throw std::runtime_error("Column `" + names[c] + "` is not in the header of " + path +
                               ", which has: " + joined(out.header) + ".");
    }
    if (found > 1) {
      throw std::runtime_error("Column `" + names[c] + "` appears " + std::to_string(found) +
                               " times in the header of " + path + ".");
    }
    const std::size_t field =
        std::find(out.header.begin(), out.header.end(), names[c]) - out.header.begin();
    if (slot[field] >= 0) {
      first_ask[c] =
          static_cast<int>(std::find(names.begin(), names.end(), names[c]) - names.begin());
      continue;
    }
    slot[field] = static_cast<int>(read.size());
    TextColumn column;
    column.name = names[c];
    read.push_back(std::move(column));
  }
  const std::size_t width = read.size();
  out.columns = std::move(read);

  // A compressed file is read (inflated) on a thread of its own beside a parsing team one
  // smaller, when the team has more than one thread; without that thread the caller's thread
  // reads. A plain regular file is read block by block by the whole team, which then parses it.
  std::unique_ptr<BlockFeed> feed;
  int team = threads;
  const std::size_t feed_block = std::min(block_bytes, feed_block_bytes);
  const bool spread = in.plain_size() > static_cast<std::int64_t>(2 * feed_block);
  const bool fed = in.compressed();
  if (fed && threads > 1 && more) {
    try {
      feed = std::make_unique<BlockFeed>(in, feed_block, between_blocks);
      team = threads - 1;
    } catch (const std::system_error &) {
    }
  }
  std::vector<PieceRows> pieces(static_cast<std::size_t>(team));
  std::int64_t parsed_bytes = 0; // of the records parsed so far
  bool reserved = false;
  // Plain sizes are exact; a compressed file's ratio may change further on.
  const double generous = in.compressed() ? 1.1 : 1.05;
  std::int64_t expected = -1; // the bytes the file gives, as known with the last block
  for (;;) {
    buffer.erase(0, used);
    used = 0;
    if (buffer.size() > record_limit)
      throw std::runtime_error(line_error(path, lines_done + 1,
                                          "runs for more than 2147483647 bytes without its end; "
                                          "R strings cannot hold its fields."));
    if (more) {
      more = feed     ? feed->append(buffer, expected)
             : spread ? in.append_spread(buffer, block_bytes, team)
                      : in.append(buffer, block_bytes);
      if (!feed)
        expected = in.expected_size();
    }
    const char *start = buffer.data();
    const char *end = start + buffer.size();
    if (start == end && !more)
      break;

    const bool quotes = std::memchr(start, '"', buffer.size()) != nullptr;
    const char *cut = end;
    int used_pieces = 0; // the pieces filled from this block: none when it holds no line end
    if (!quotes) {
      if (more) {
        cut = end;
        while (cut > start && cut[-1] != '\n')
          --cut;
      }
      if (cut > start) {
        used_pieces = team;
        const std::vector<const char *> bounds = stretch_bounds(start, cut, team);
        LocalRegion region;
#pragma omp parallel for num_threads(team) schedule(static, 1)
        for (int t = 0; t < team; ++t) {
          region.attempt([&] {
            pieces[t].reset(width);
            parse_stretch(bounds[t], bounds[t + 1], true, slot, pieces[t]);
          });
        }
        region.rethrow();
      }
    } else {
      used_pieces = 1;
      pieces[0].reset(width);
      cut = parse_stretch(start, end, !more, slot, pieces[0]);
    }
    for (int t = 0; t < used_pieces; ++t) {
      if (pieces[t].error_line >= 0) {
        throw std::runtime_error(
            line_error(path, lines_done + pieces[t].error_line + 1, pieces[t].error));
      }
      lines_done += pieces[t].lines;
      out.rows += pieces[t].rows;
    }
    if (cut > start) {
      parsed_bytes += cut - start;
      if (more && expected > 0) {
        reserve_columns(out.columns, parsed_bytes, expected, generous, budget, pieces, used_pieces,
                        !reserved);
        reserved = true;
      }
      append_pieces(pieces, used_pieces, out.columns, team);
    }
    check_size(out, buffer, path, lines_done, budget);
    used = static_cast<std::size_t>(cut - start);
    if (between_blocks)
      between_blocks();
    if (!more && used == buffer.size())
      break;
  }
  // Names asked for again get a copy of the column read for their first ask, in asked order.
  std::vector<TextColumn> asked(names.size());
  for (std::size_t c = 0, next = 0; c < names.size(); ++c)
    if (first_ask[c] < 0)
      asked[c] = std::move(out.columns[next++]);
  for (std::size_t c = 0; c < names.size(); ++c)
    if (first_ask[c] >= 0)
      asked[c] = asked[first_ask[c]];
  out.columns = std::move(asked);
  return out;
}
