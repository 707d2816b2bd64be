// Reading chosen columns of a tab-separated table, plain or gzip-compressed, into byte buffers
// with offsets, without any R object. The caller's thread reads a plain file block by block; a
// compressed one is inflated by a thread of its own while the caller's team parses the blocks
// before. A block without quote characters is split at line ends and parsed by the team, each
// worker filling buffers of its own that the team then copies into place, while a block with
// quotes is parsed by the caller's thread alone. Plain C++: no R type appears here.
#pragma once

#include "text_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The values of one column, byte for byte, under its name in the header.
struct TextColumn : TextBuffer {
  std::string name;
};

struct TsvColumns {
  std::vector<std::string> header; // every field name of the file's first record
  std::vector<TextColumn> columns; // in the order the names were asked for
  std::int64_t rows = 0;
};

constexpr std::size_t default_block_bytes = std::size_t{64} << 20;

// The field names of the first record (a UTF-8 byte-order mark before it is dropped).
// Throws std::runtime_error when the file cannot be read or is empty, when the header runs past
// 1 MB, holds a NUL byte or a carriage return (lines that end in CR alone). `between_blocks`
// runs on the caller's thread between reads and while a pipe has no data, and may throw.
std::vector<std::string> read_tsv_header(const std::string &path,
                                         const std::function<void()> &between_blocks = {});

// Every row of the named columns. Fields follow RFC 4180 quoting with a tab as separator: a
// field that starts with '"' ends at the next lone '"' and may hold tabs, line ends and '""'
// (one '"'); a '"' anywhere else is an ordinary byte. Lines end with LF or CRLF; the last one
// may lack its line end; lines with no bytes are skipped. Every record must have as many
// fields as the header. A gzip file may hold several members, and nothing else after them.
// Throws std::runtime_error naming the problem (a column the header lacks, with the header's
// names; a record of the wrong width, with its line number; an unclosed quote; a damaged gzip
// stream or data after it; a record of 2 GB; more rows than 32-bit positions or more bytes than
// `memory_limit` and the memory budget allow). A name asked for twice gets the same column twice.
// The reading runs on team_for(requested_threads) threads in all (a compressed file's inflating
// thread among them), so it is called on R's thread; `block_bytes` bounds the inflated blocks
// too, which tests set small to cut records and characters anywhere.
// `between_blocks` runs on the caller's thread after each block and while a pipe has no data,
// outside any parallel region, and may throw to stop the reading.
TsvColumns read_tsv_columns(const std::string &path, const std::vector<std::string> &names,
                            int requested_threads, std::size_t block_bytes,
                            std::int64_t memory_limit,
                            const std::function<void()> &between_blocks = {});
