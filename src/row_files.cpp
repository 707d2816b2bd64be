// Rows as a tab-separated file: each line is formatted into a buffer that goes to the file (or
// to zlib) a megabyte at a time, and every write's outcome is checked, so a full disk or a size
// limit is an error, never a file cut short in silence (row_files.h).
#include "row_files.h"

#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// A plain file or a gzip stream, written a buffer at a time.
class RowSink {
public:
  RowSink(const std::string &path, bool gzip) : gzip_(gzip) {
    if (gzip_) {
      errno = 0;
      gz_ = gzopen(path.c_str(), "wb1");
      if (!gz_)
        fail(errno ? std::strerror(errno) : "cannot open the gzip stream");
      gzbuffer(gz_, 1 << 18);
    } else {
      file_ = std::fopen(path.c_str(), "wb");
      if (!file_)
        fail(std::strerror(errno));
    }
  }
  ~RowSink() {
    if (gz_)
      gzclose(gz_);
    if (file_)
      std::fclose(file_);
  }

  void put(const std::string &buffer) {
    if (buffer.empty())
      return;
    if (gzip_) {
      errno = 0;
      if (gzwrite(gz_, buffer.data(), static_cast<unsigned>(buffer.size())) <= 0)
        fail(gz_reason());
    } else if (std::fwrite(buffer.data(), 1, buffer.size(), file_) != buffer.size()) {
      fail(std::strerror(errno));
    }
  }

  void close() {
    if (gzip_) {
      gzFile gz = gz_;
      gz_ = nullptr;
      errno = 0;
      const int status = gzclose(gz);
      if (status != Z_OK)
        fail(errno ? std::strerror(errno) : "the gzip stream could not be closed");
    } else {
      std::FILE *file = file_;
      file_ = nullptr;
      if (std::fclose(file) != 0)
        fail(std::strerror(errno));
    }
  }

private:
  std::string gz_reason() const {
    int code = Z_OK;
    const char *message = gzerror(gz_, &code);
    if (code == Z_ERRNO && errno)
      return std::strerror(errno);
    return message ? message : "gzip write failed";
  }
  [[noreturn]] static void fail(const std::string &reason) { throw std::runtime_error(reason); }

  bool gzip_;
  gzFile gz_ = nullptr;
  std::FILE *file_ = nullptr;
};

void put_integer(std::string &buffer, int value, int na) {
  if (value == na) {
    buffer.append("NA");
    return;
  }
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  buffer.append(digits, static_cast<std::size_t>(end - digits));
}

} // namespace

std::int64_t write_row_file(const std::string &path, const std::vector<std::string> &names,
                            const std::vector<RowColumn> &columns, std::size_t rows, bool gzip) {
  RowSink sink(path, gzip);
  std::string buffer;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (c)
      buffer.push_back('\t');
    buffer.append(names[c]);
  }
  buffer.push_back('\n');
  constexpr std::size_t flush_bytes = 1 << 20;
  buffer.reserve(flush_bytes + 4096);
  std::int64_t written = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c)
        buffer.push_back('\t');
      const RowColumn &column = columns[c];
      if (column.integers)
        put_integer(buffer, column.integers[row], column.na);
      else
        buffer.append(column.texts.text(row), static_cast<std::size_t>(column.texts.length(row)));
    }
    buffer.push_back('\n');
    if (buffer.size() >= flush_bytes) {
      sink.put(buffer);
      written += static_cast<std::int64_t>(buffer.size());
      buffer.clear();
    }
  }
  sink.put(buffer);
  written += static_cast<std::int64_t>(buffer.size());
  sink.close();
  return written;
}
