# Reading sequence tables: small files of every shape the reader must get right, compared with
# base R's reader, seeded random round trips through write.table, and the error messages.

write_fixture <- function(bytes, gzip = FALSE) {
  path <- tempfile(fileext = if (gzip) ".tsv.gz" else ".tsv")
  con <- if (gzip) gzfile(path, "wb") else file(path, "wb")
  writeBin(charToRaw(bytes), con)
  close(con)
  path
}

base_read <- function(path, names) {
  tab <- suppressWarnings(utils::read.delim(path, colClasses = "character",
                                            na.strings = character(), quote = "\"",
                                            comment.char = "", check.names = FALSE,
                                            encoding = "UTF-8"))
  as.list(tab[names])
}

# Every block size makes the reader carry unfinished records over block ends: 1 byte, a few
# bytes (records cut anywhere, quotes included), and the default.
read_native <- function(path, names, threads, block) {
  Quorvel:::read_tsv_columns_cpp(path, names, threads, block)
}

test_that("small files of every shape read as base R reads them", {
  quoted <- paste0("id\tjunction_aa\tv_call\n", "1\t\"CAS\tSF\"\t\"TRBV1\nTRBV2\"\n",
                   "2\t\"say \"\"hi\"\"\"\t\"\"\n", "3\tCASSF\tTRBV5\n")
  cases <- list(
    list("plain", "id\tjunction_aa\tv_call\n1\tCASSLF\tTRBV1\n2\tCASQF\tTRBV2\n"),
    list("quoted tabs, line ends and doubled quotes", quoted),
    list("quoted, gzip", quoted, gzip = TRUE),
    list("CRLF", "junction_aa\tv_call\r\nCASSF\tTRBV1\r\nCAF\t\r\n"),
    list("CRLF with quotes, gzip", "junction_aa\tv_call\r\n\"CA\tSF\"\t\"V\"\r\nCAF\tW\r\n",
         gzip = TRUE),
    list("empty values", "junction_aa\tv_call\tj_call\n\t\t\nCASF\t\tTRBJ1\n\tTRBV3\t\n"),
    list("no final newline", "junction_aa\tv_call\nCASSF\tTRBV1\nCAF\tTRBV2"),
    list("no final newline after a quote", "junction_aa\tv_call\nCASSF\t\"TRBV1\""),
    list("blank trailing line", "junction_aa\tv_call\nCASSF\tTRBV1\n\n"),
    list("blank trailing CRLF lines", "junction_aa\tv_call\r\nCASSF\tTRBV1\r\n\r\n\r\n"),
    list("header only", "junction_aa\tv_call\n"),
    list("header only, no newline", "junction_aa\tv_call"),
    list("quoted header", "\"junction_aa\"\t\"v_call\"\nCASSF\tTRBV1\n"),
    list("multi-byte characters", "junction_aa\tv_call\nCASS\u00c9F\tTRBV\u00b51\n"),
    list("one column", "junction_aa\nCASSF\nCAF\n")
  )
  for (case in cases) {
    path <- write_fixture(case[[2]], isTRUE(case$gzip))
    header <- Quorvel:::read_tsv_header_cpp(path)
    names <- rev(intersect(c("junction_aa", "v_call", "j_call"), header))
    expected <- base_read(path, names)
    for (threads in 1:2) {
      for (block in c(1, 5, 0)) {
        expect_identical(read_native(path, names, threads, block), expected,
                         info = sprintf("%s, %d threads, block %g", case[[1]], threads, block))
      }
    }
    unlink(path)
  }
})

test_that("quotes, blank lines and marks that base R reads otherwise give exact values", {
  cases <- list(
    list("a quote inside an unquoted field is a character", "s\tt\nCA\"SF\tx\"\n",
         list(s = "CA\"SF", t = "x\"")),
    list("bytes after a closing quote belong to the field", "s\n\"CA\"SF\n",
         list(s = "CASF")),
    list("a byte-order mark is not part of the first name", "\ufeffs\tt\nCASF\tV\n",
         list(s = "CASF", t = "V")),
    list("blank lines anywhere are skipped", "\n\ns\tt\n\nCASF\tV\n\r\n\nCAF\tW\n",
         list(s = c("CASF", "CAF"), t = c("V", "W"))),
    list("a quoted empty field is a row of one column", "s\n\"\"\nCAF\n",
         list(s = c("", "CAF"))),
    list("a CRLF inside quotes is kept as it is", "s\r\n\"CA\r\nF\"\r\n", list(s = "CA\r\nF"))
  )
  for (case in cases) {
    path <- write_fixture(case[[2]])
    for (threads in 1:2) {
      for (block in c(1, 3, 0)) {
        expect_identical(read_native(path, names(case[[3]]), threads, block), case[[3]],
                         info = sprintf("%s, %d threads, block %g", case[[1]], threads, block))
      }
    }
    unlink(path)
  }
})

test_that("read_sequences returns a data frame of the columns asked for", {
  path <- write_fixture("v_call\tjunction_aa\tj_call\nTRBV1\tCASSF\tTRBJ1\nTRBV2\t\tTRBJ2\n")
  on.exit(unlink(path))
  expect_identical(read_sequences(path, nthreads = 2),
                   data.frame(junction_aa = c("CASSF", "")))
  expect_identical(read_sequences(path, labels = c("j_call", "v_call"), nthreads = 1),
                   data.frame(junction_aa = c("CASSF", ""), j_call = c("TRBJ1", "TRBJ2"),
                              v_call = c("TRBV1", "TRBV2")))
  empty <- write_fixture("junction_aa\tv_call\n")
  on.exit(unlink(empty), add = TRUE)
  expect_identical(read_sequences(empty, labels = "v_call"),
                   data.frame(junction_aa = character(), v_call = character()))
  demo <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
  expect_identical(read_sequences(demo, "cdr3", c("v_gene", "j_gene"), nthreads = 2),
                   utils::read.delim(demo, colClasses = "character", na.strings = character(),
                                     quote = "", comment.char = "")[c("cdr3", "v_gene", "j_gene")])
})

test_that("seeded random tables survive a round trip through write.table", {
  set.seed(12)
  pieces <- c(LETTERS[1:20], "\"", "\t", "\n", "\r\n", " ", "\u00e9", "''")
  random_texts <- function(n, from) {
    vapply(sample(0:12, n, replace = TRUE), function(m) {
      paste(sample(from, m, replace = TRUE), collapse = "")
    }, "")
  }
  n <- 3000
  tab <- data.frame(junction_aa = random_texts(n, pieces),
                    v_call = sample(c("TRBV1", "TRBV2", ""), n, replace = TRUE),
                    j_call = random_texts(n, pieces))
  plain <- data.frame(junction_aa = random_texts(n, LETTERS[1:20]),
                      v_call = random_texts(n, c(LETTERS, "-", "*", " ")))
  for (gzip in c(FALSE, TRUE)) {
    quoted_path <- tempfile(fileext = ".tsv")
    plain_path <- tempfile(fileext = ".tsv")
    con <- if (gzip) gzfile(quoted_path, "w") else file(quoted_path, "w")
    utils::write.table(tab, con, sep = "\t", quote = TRUE, qmethod = "double",
                       row.names = FALSE)
    close(con)
    con <- if (gzip) gzfile(plain_path, "w") else file(plain_path, "w")
    utils::write.table(plain, con, sep = "\t", quote = FALSE, row.names = FALSE)
    close(con)
    for (threads in 1:2) {
      label <- sprintf("gzip %s, %d threads", gzip, threads)
      expect_identical(read_sequences(quoted_path, labels = c("v_call", "j_call"),
                                      nthreads = threads), tab, info = label)
      expect_identical(read_sequences(plain_path, labels = "v_call", nthreads = threads),
                       plain, info = label)
      # Blocks of 1000 bytes cut records everywhere and split each block between the threads.
      expect_identical(read_native(plain_path, c("v_call", "junction_aa"), threads, 1000),
                       as.list(plain[c("v_call", "junction_aa")]), info = label)
      expect_identical(read_native(quoted_path, "j_call", threads, 1000), list(j_call = tab$j_call),
                       info = label)
    }
    unlink(c(quoted_path, plain_path))
  }
})

test_that("faulty files and arguments fail with messages that say what is wrong", {
  good <- write_fixture("junction_aa\tv_call\nCASSF\tTRBV1\n")
  ragged <- write_fixture("s\tt\n\"A\nB\"\tx\nC\tx\n\nD\n")
  ragged_plain <- write_fixture(paste0("s\tt\n", strrep("A\tB\n", 40), "A\tB\tC\n"))
  open_quote <- write_fixture("s\tt\nA\tB\nC\t\"D\n")
  empty <- write_fixture("")
  blank <- write_fixture("\n\r\n")
  twice <- write_fixture("s\tt\ts\nA\tB\tC\n")
  nul <- tempfile(fileext = ".tsv")
  writeBin(as.raw(c(0x73, 0x0a, 0x41, 0x0a, 0x43, 0x00, 0x44, 0x0a)), nul)
  truncated <- tempfile(fileext = ".gz")
  whole <- write_fixture(paste0("s\n", strrep("CASSLAPGATNEKLFF\n", 2000)), gzip = TRUE)
  bytes <- readBin(whole, "raw", file.size(whole))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], truncated)
  on.exit(unlink(c(good, ragged, ragged_plain, open_quote, empty, blank, twice, nul, whole,
                   truncated)))

  native <- list(
    list("missing column", good, "j_call",
         sprintf("Column `j_call` is not in the header of %s, which has: junction_aa, v_call.",
                 good)),
    list("record too short, after a quoted line end and a blank line", ragged, "s",
         sprintf("Line 6 of %s has 1 field; the header has 2.", ragged)),
    list("record too long, found by the second thread", ragged_plain, "s",
         sprintf("Line 42 of %s has 3 fields; the header has 2.", ragged_plain)),
    list("open quote", open_quote, "t",
         sprintf("Line 3 of %s opens a quoted field that is not closed before the end of the file.",
                 open_quote)),
    list("empty file", empty, "s", sprintf("%s is empty: it has no header line.", empty)),
    list("blank lines only", blank, "s", sprintf("%s is empty: it has no header line.", blank)),
    list("name twice in the header", twice, "s",
         sprintf("Column `s` appears 2 times in the header of %s.", twice)),
    list("NUL byte", nul, "s",
         sprintf("Column `s` of %s has a NUL byte in row 2; R strings cannot hold one.", nul)),
    list("truncated gzip", truncated, "s",
         sprintf("Cannot read %s: unexpected end of file.", truncated)),
    list("no such file", file.path(tempdir(), "none.tsv"), "s",
         sprintf("Cannot open %s: No such file or directory.", file.path(tempdir(), "none.tsv")))
  )
  for (case in native) {
    for (threads in 1:2) {
      expect_error(read_native(case[[2]], case[[3]], threads, 0), case[[4]], fixed = TRUE,
                   info = sprintf("%s, %d threads", case[[1]], threads))
    }
  }

  user <- list(
    list("missing column", list(good), paste0(
      "Column `junction` named in `column` not found in the header of `file` ('", good, "').\n",
      "i The header has \"junction_aa\" and \"v_call\"."), column = "junction"),
    list("missing label", list(good, labels = c("v_call", "j_call")), paste0(
      "Column `j_call` named in `labels` not found in the header of `file` ('", good, "').\n",
      "i The header has \"junction_aa\" and \"v_call\".")),
    list("missing labels", list(good, labels = c("d_call", "j_call")), paste0(
      "Columns `d_call` and `j_call` named in `labels` not found in the header of `file` ('",
      good, "').\n", "i The header has \"junction_aa\" and \"v_call\".")),
    list("no file", list("none.tsv"), "`file` is 'none.tsv', which is not an existing file."),
    list("file not a string", list(1), "`file` must be a single path."),
    list("column NA", list(good, NA_character_), "`column` must be one column name."),
    list("column empty", list(good, ""), "`column` must be one column name."),
    list("labels NA", list(good, labels = NA_character_),
         "`labels` must be `NULL` or column names."),
    list("column among labels", list(good, labels = "junction_aa"),
         "`column`, `labels` and `counts` must name each column once."),
    list("bad threads", list(good, nthreads = 0),
         "`nthreads` must be a positive whole number or `NULL`.")
  )
  for (case in user) {
    args <- case[[2]]
    if (!is.null(case$column)) args$column <- case$column
    err <- tryCatch(do.call(read_sequences, args), error = identity)
    expect_identical(cli::ansi_strip(conditionMessage(err)), case[[3]], info = case[[1]])
  }
})

test_that("hostile files end in an error that names the file and what is wrong", {
  long_header <- write_fixture(paste0(strrep("a", 3e6), "\nCASS\n"))
  nul_header <- tempfile(fileext = ".tsv")
  writeBin(c(charToRaw("junction_aa\tv_c"), as.raw(0), charToRaw("all\nCASS\tV1\n")), nul_header)
  cr_only <- write_fixture("junction_aa\tv_call\rCASS\tV1\rCAS\tV2\r")
  trailing <- write_fixture("junction_aa\nCASS\n", gzip = TRUE)
  cat("CAST\nCASQ\n", file = trailing, append = TRUE)
  large <- write_fixture(paste0("junction_aa\n", strrep("CASSLGQETQYF\n", 2e5)), gzip = TRUE)
  on.exit(unlink(c(long_header, nul_header, cr_only, trailing, large)))
  cases <- list(
    list("header past 1 MB", long_header, sprintf(paste(
      "The header of %s is longer than 1 MB without a line end; is it a table of",
      "tab-separated values?"), long_header)),
    list("NUL in a header name", nul_header, sprintf(paste(
      "Column 2 of the header of %s has a NUL byte in its name; R strings cannot hold one."),
      nul_header)),
    list("lines ending in CR alone", cr_only, sprintf(paste(
      "The header of %s holds a carriage return inside column 2: its lines end in CR alone,",
      "which the reader does not take; end them in LF or CRLF."), cr_only)),
    list("plain rows after the gzip stream", trailing, sprintf(
      "Cannot read %s: it has data after the end of its gzip stream.", trailing)),
    list("columns beyond the memory limit", large, sprintf(paste(
      "Reading %s stopped at line 200001: its columns took 6.6 MB, more than the 1.0 MB of",
      "memory the call can use; read fewer columns, or the file in parts."), large))
  )
  withr::local_options(Quorvel.memory_limit = 1e6)
  for (case in cases) {
    for (threads in 1:2) {
      expect_error(read_native(case[[2]], "junction_aa", threads, 0), case[[3]], fixed = TRUE,
                   info = sprintf("%s, %d threads", case[[1]], threads))
    }
  }
})

test_that("gzip members read one after another and a column asked twice comes twice", {
  first <- write_fixture("junction_aa\tv_call\nCASS\tV1\n", gzip = TRUE)
  second <- write_fixture("CAST\tV2\n", gzip = TRUE)
  both <- tempfile(fileext = ".tsv.gz")
  writeBin(c(readBin(first, "raw", 1e4), readBin(second, "raw", 1e4)), both)
  on.exit(unlink(c(first, second, both)))
  expect_identical(read_native(both, c("junction_aa", "v_call", "junction_aa"), 2, 0),
                   list(junction_aa = c("CASS", "CAST"), v_call = c("V1", "V2"),
                        junction_aa = c("CASS", "CAST")))
  expect_identical(nrow(sequence_pairs(file = both, by = "junction_aa")), 0L)
  expect_identical(nrow(sequence_pairs(file = both, by = "v_call", link = "all")), 0L)
})

# A gzip file past the header's first read (64 kB), so that the rest comes through the blocks
# that the inflating thread hands to the parsing team: its text cut at `cuts` (bytes of the text)
# into members compressed one by one and joined, so members may end inside a line or a character.
gzip_members <- function(text, cuts = integer()) {
  bytes <- charToRaw(text)
  ends <- c(sort(cuts), length(bytes))
  path <- tempfile(fileext = ".tsv.gz")
  out <- raw()
  member_ends <- integer()
  begin <- 1L
  for (end in ends) {
    piece <- tempfile(fileext = ".gz")
    con <- gzfile(piece, "wb")
    writeBin(bytes[begin:end], con)
    close(con)
    out <- c(out, readBin(piece, "raw", file.size(piece)))
    member_ends <- c(member_ends, length(out))
    unlink(piece)
    begin <- end + 1L
  }
  writeBin(out, path)
  structure(path, member_ends = member_ends)
}

# Rows with characters of two, three and four bytes, lines ending in LF or CRLF, and blank
# lines, about 90 kB in all; the texts of its columns come back with it.
multibyte_table <- function(n = 4000) {
  set.seed(31)
  letters_used <- c("C", "A", "S", "\u00c9", "\u00b5", "\u20ac", "\U0001d538")
  junction <- vapply(sample(4:12, n, replace = TRUE), function(m) {
    paste(sample(letters_used, m, replace = TRUE), collapse = "")
  }, "")
  v <- paste0("TRBV", sample(30, n, replace = TRUE), sample(c("", "\u00b5", "\u20ac"), n, TRUE))
  ends <- sample(c("\n", "\r\n", "\n\n", "\r\n\r\n"), n, replace = TRUE, prob = c(5, 5, 1, 1))
  text <- paste0("junction_aa\tv_call\r\n", paste0(junction, "\t", v, ends, collapse = ""))
  list(text = enc2utf8(text), columns = list(v_call = enc2utf8(v),
                                             junction_aa = enc2utf8(junction)))
}

test_that("gzip blocks and members that end inside lines and characters lose no byte", {
  table <- multibyte_table()
  size <- length(charToRaw(table$text))
  bytes <- charToRaw(table$text)
  # Member ends inside a four-byte character, between CR and LF, and just after the header read.
  four_byte <- which(bytes == as.raw(0xf0))[c(5, 400)] + 1:2
  cr <- which(bytes == as.raw(0x0d))[300]
  cases <- list(
    list("one member", integer()),
    list("members ending inside characters and CRLF", c(four_byte, cr, 65537L)),
    list("a member of one byte, then members of a few", c(70000L, 70001L, 70003L, 70010L))
  )
  expect_gt(size, 80000)
  for (case in cases) {
    path <- gzip_members(table$text, case[[2]])
    for (threads in 1:3) {
      # Blocks of 1 byte cut every character and every CRLF; the default takes the rest at once.
      for (block in c(1, 2, 3, 7, 4096, 0)) {
        expect_identical(read_native(path, c("v_call", "junction_aa"), threads, block),
                         table$columns,
                         info = sprintf("%s, %d threads, block %g", case[[1]], threads, block))
      }
    }
    unlink(path)
  }
})

test_that("a gzip file whose compression ratio changes midway loses and adds no row", {
  # The columns are sized from the ratio of the blocks read so far: a run of one repeated row
  # compresses a hundredfold, random rows about threefold, so the first estimate is far off
  # either way (in one member, or in two that start again at the change).
  set.seed(47)
  random <- vapply(sample(8:20, 12000, replace = TRUE), function(m) {
    paste(sample(strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]], m, replace = TRUE), collapse = "")
  }, "")
  repeated <- rep("CASSLGQETQYF", 30000)
  cases <- list(list("repeated rows, then random ones", c(repeated, random), length(repeated)),
                list("random rows, then repeated ones", c(random, repeated), length(random)))
  for (case in cases) {
    text <- paste0("junction_aa\n", paste0(case[[2]], "\n", collapse = ""))
    change <- nchar("junction_aa\n") + sum(nchar(case[[2]][seq_len(case[[3]])]) + 1L)
    for (cuts in list(integer(), change)) {
      path <- gzip_members(text, cuts)
      for (threads in 1:3) {
        for (block in c(4096, 65536, 0)) {
          expect_identical(read_native(path, "junction_aa", threads, block)$junction_aa,
                           case[[2]], info = sprintf("%s, %d members, %d threads, block %g",
                                                     case[[1]], length(cuts) + 1L, threads, block))
        }
      }
      unlink(path)
    }
  }
})

test_that("a bad record is named by its line whatever blocks and members carry it", {
  table <- multibyte_table()
  bad <- paste0(table$text, "CASS\tTRBV1\textra\n")
  line <- length(gregexpr("\n", table$text)[[1]]) + 1
  gz <- gzip_members(bad, c(70000L, 70005L))
  plain <- write_fixture(bad)
  on.exit(unlink(c(gz, plain)))
  for (path in c(gz, plain)) {
    message <- sprintf("Line %d of %s has 3 fields; the header has 2.", line, path)
    for (threads in 1:3) {
      for (block in c(1, 5, 4096, 0)) {
        expect_error(read_native(path, "v_call", threads, block), message, fixed = TRUE,
                     info = sprintf("%s, %d threads, block %g", path, threads, block))
      }
    }
  }
})

test_that("a truncated or damaged gzip file is an error, never a shorter table", {
  set.seed(32)
  # Random rows compress poorly, so cuts fall in the deflate data of every block.
  rows <- vapply(seq_len(20000), function(i) {
    paste(sample(c(LETTERS, "\u00e9"), 14, replace = TRUE), collapse = "")
  }, "")
  text <- paste0("junction_aa\n", paste0(rows, "\n", collapse = ""))
  line_ends <- which(charToRaw(text) == as.raw(0x0a))
  member_end <- line_ends[line_ends > 150000][1] # the first member holds whole rows
  whole <- gzip_members(text, cuts = member_end)
  bytes <- readBin(whole, "raw", file.size(whole))
  n <- length(bytes)
  second <- attr(whole, "member_ends")[1] + 1 # where the second member starts
  on.exit(unlink(whole))
  cuts <- list(
    list("in the first member's data", round(n * 0.3)),
    list("in the first member's trailer", second - 4),
    list("just after the first member", second - 1),
    list("in the second member's header", second + 4),
    list("in the second member's data", round(n * 0.8)),
    list("without the last byte", n - 1)
  )
  for (cut in cuts) {
    path <- tempfile(fileext = ".tsv.gz")
    writeBin(bytes[seq_len(cut[[2]])], path)
    message <- if (cut[[2]] == second - 1) NULL else
      sprintf("Cannot read %s: unexpected end of file.", path)
    for (threads in 1:3) {
      for (block in c(4096, 0)) {
        label <- sprintf("cut %s, %d threads, block %g", cut[[1]], threads, block)
        if (is.null(message)) {
          # A file that ends where a member ends is whole: its rows are those of the member.
          expect_identical(read_native(path, "junction_aa", threads, block)$junction_aa,
                           enc2utf8(rows[seq_len(sum(line_ends <= member_end) - 1)]),
                           info = label)
        } else {
          expect_error(read_native(path, "junction_aa", threads, block), message, fixed = TRUE,
                       info = label)
        }
      }
    }
    unlink(path)
  }
  damaged <- bytes
  damaged[round(n * 0.6)] <- xor(damaged[round(n * 0.6)], as.raw(0x55))
  path <- tempfile(fileext = ".tsv.gz")
  writeBin(damaged, path)
  on.exit(unlink(path), add = TRUE)
  for (threads in 1:3) {
    expect_error(read_native(path, "junction_aa", threads, 4096),
                 paste0("Cannot read ", path, ": "), fixed = TRUE, info = sprintf("%d threads", threads))
  }
})

test_that("endless and stalled inputs stop: a device past the header bound, a pipe on Ctrl-C", {
  skip_on_cran()
  skip_on_os("windows")
  fifo <- tempfile()
  gz <- gzip_members(paste0("junction_aa\n", strrep("CASSLGQETQYF\n", 2e4)))
  on.exit(unlink(c(fifo, paste0(fifo, ".gz"), gz)))
  out <- run_child(c(
    "msg <- function(expr) tryCatch({ expr; 'finished' }, error = function(e) conditionMessage(e),",
    "                               interrupt = function(e) 'interrupted')",
    "cat(gsub('\\\\s+', ' ', cli::ansi_strip(msg(read_sequences('/dev/zero')))), '\\n')",
    sprintf("fifo <- '%s'", fifo),
    "system(sprintf('mkfifo %s', fifo))",
    "system(sprintf(\"(printf 'junction_aa\\\\nCASS\\\\n'; sleep 20) > %s\", fifo), wait = FALSE)",
    "system(sprintf('sleep 1 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "started <- Sys.time()",
    "outcome <- msg(read_sequences(fifo))",
    "cat(outcome, as.numeric(difftime(Sys.time(), started, units = 'secs')) < 3, '\\n')",
    # A gzip pipe that stalls after more than the header's first read, so that the thread that
    # inflates it waits for the pipe while R's thread waits for a block.
    sprintf("gz <- '%s'", gz),
    "fifo <- paste0(fifo, '.gz')",
    "system(sprintf('mkfifo %s', fifo))",
    "system(sprintf('(cat %s; sleep 20) > %s', gz, fifo), wait = FALSE)",
    "system(sprintf('sleep 1 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "started <- Sys.time()",
    "outcome <- msg(read_sequences(fifo, nthreads = 2))",
    "cat(outcome, as.numeric(difftime(Sys.time(), started, units = 'secs')) < 3, '\\n')"
  ), lines = 8, timeout = 60)
  out <- out[nzchar(out)] # R starts a new line when the interrupt arrives
  expect_identical(out, c(paste("The header of /dev/zero is longer than 1 MB without a line end;",
                                "is it a table of tab-separated values?"),
                          "interrupted TRUE", "interrupted TRUE", "TRUE"))
})

test_that("count columns come back as integers", {
  path <- write_fixture(paste0("junction_aa\tduplicate_count\tumi\tclone_n\n",
                               "CASS\t3\t7\t10\nCAST\t\t8\t3000000000\n"))
  bad <- write_fixture("junction_aa\tduplicate_count\nCASS\t3\nCAST\t1.5\n")
  on.exit(unlink(c(path, bad)))
  got <- read_sequences(path, labels = "duplicate_count", counts = c("umi", "clone_n"),
                        nthreads = 1)
  expect_identical(got, data.frame(junction_aa = c("CASS", "CAST"),
                                   duplicate_count = c(3L, NA), umi = c(7L, 8L),
                                   clone_n = c(10, 3e9)))
  err <- tryCatch(read_sequences(bad, labels = "duplicate_count", nthreads = 1), error = identity)
  expect_identical(cli::ansi_strip(conditionMessage(err)), paste0(
    "Column `duplicate_count` of '", bad, "' must hold counts: whole numbers of 0 or more.\n",
    "x Row 2 holds \"1.5\"."))
})

# A table whose gene calls repeat a few texts (so the reader stores each of them once) and
# whose sequences are all different, with empty fields, the text "NA", quotes and UTF-8.
lazy_fixture <- function(gzip = FALSE) {
  n <- 48
  junction <- paste0("CAS", vapply(seq_len(n), function(i) {
    paste(sample(c("G", "S", "A", "Y"), 4 + i %% 5, TRUE), collapse = "")
  }, ""), "F")
  junction[c(3, 17)] <- c("", "NA")
  v <- sample(c("TRBV1", "TRBV2", "TRBV10-1", ""), n, TRUE)
  v[5] <- "NA"
  j <- sample(c("TRBJ1-1", "\"TRBJ2\tx\"", "Jé"), n, TRUE)
  j[1:3] <- c("TRBJ1-1", "\"TRBJ2\tx\"", "Jé") # every text in the sampled rows
  write_fixture(paste0("junction_aa\tv_call\tj_call\n",
                       paste0(junction, "\t", v, "\t", j, "\n", collapse = "")), gzip)
}

# The columns with every string made and no link to the reader: an ordinary data frame.
plain_copy <- function(frame) {
  columns <- lapply(frame, function(v) {
    if (is.character(v)) vapply(v, identity, "", USE.NAMES = FALSE) else v
  })
  structure(columns, names = names(frame), class = "data.frame",
            row.names = .set_row_names(nrow(frame)))
}

test_that("the columns read behave as ordinary character vectors under every common operation", {
  set.seed(7)
  for (gzip in c(FALSE, TRUE)) {
    path <- lazy_fixture(gzip)
    read <- function() read_sequences(path, labels = c("v_call", "j_call"), nthreads = 2)
    plain <- plain_copy(read())
    expect_identical(plain$j_call[2], "TRBJ2\tx")
    expect_identical(plain$junction_aa[c(3, 17)], c("", "NA"))
    operations <- list(
      print = function(d) utils::capture.output(print(d)),
      head = function(d) utils::head(d, 7),
      tail = function(d) utils::tail(d, 3),
      rows = function(d) d[c(5, 1, 5, 40), ],
      negative = function(d) d[-(1:30), "v_call"],
      logical = function(d) d$v_call[d$v_call == "TRBV2"],
      subset = function(d) subset(d, v_call %in% c("TRBV1", "") & nchar(junction_aa) > 8),
      nchar = function(d) lapply(d, nchar),
      bytes = function(d) lapply(d, nchar, type = "bytes"),
      equal = function(d) d$v_call == d$j_call,
      match = function(d) match(d$v_call, c("NA", "TRBV10-1")),
      unique = function(d) lapply(d, unique),
      duplicated = function(d) lapply(d, duplicated),
      factor = function(d) lapply(d, factor),
      table = function(d) table(d$v_call, d$j_call),
      sort = function(d) lapply(d, sort, method = "radix"),
      order = function(d) order(d$v_call, d$junction_aa, method = "radix"),
      paste = function(d) paste(d$junction_aa, d$v_call, sep = ":"),
      substr = function(d) substr(d$junction_aa, 2, 4),
      grepl = function(d) grepl("^TRBV1", d$v_call),
      na = function(d) list(anyNA(d$v_call), is.na(d$j_call)),
      encoding = function(d) lapply(d, Encoding),
      utf8 = function(d) lapply(d, enc2utf8),
      split = function(d) split(d$junction_aa, d$v_call),
      aggregate = function(d) stats::aggregate(junction_aa ~ v_call, d, length),
      merge = function(d) merge(d, data.frame(v_call = c("TRBV1", "NA"), k = 1:2)),
      rbind = function(d) rbind(d[1:2, ], d[40:41, ]),
      cbind = function(d) cbind(d, n = nchar(d$junction_aa)),
      assign = function(d) {
        v <- d$v_call
        v[2] <- "changed"
        list(v, d$v_call)
      },
      transform = function(d) within(d, j_call[1] <- NA),
      rds = function(d) {
        file <- tempfile()
        on.exit(unlink(file))
        saveRDS(d, file)
        readRDS(file)
      },
      serialize = function(d) unserialize(serialize(d, NULL)),
      pairs = function(d) sequence_pairs(d, by = "v_call", columns = TRUE, nthreads = 2),
      clusters = function(d) sequence_clusters(d, max_distance = 2, nthreads = 2)
    )
    if (requireNamespace("data.table", quietly = TRUE)) {
      operations$data.table <- function(d) {
        table <- data.table::rbindlist(list(data.table::as.data.table(d), d[1:3, ]))
        as.data.frame(data.table::setorderv(table, c("v_call", "junction_aa")))
      }
    }
    for (name in names(operations)) {
      # each operation on a fresh read, whose strings are not made yet
      expect_identical(operations[[name]](read()), operations[[name]](plain),
                       info = paste(name, if (gzip) "gzip"))
    }
    # after a full read of the strings, a column is an ordinary one and changes as one
    frame <- read()
    expect_identical(frame$j_call[], plain$j_call)
    frame$j_call[3] <- "other"
    expect_identical(frame$j_call[-3], plain$j_call[-3])
    expect_identical(frame$j_call[3], "other")
    unlink(path)
  }
})

test_that("the columns read survive garbage collection at every allocation", {
  path <- lazy_fixture()
  on.exit(unlink(path))
  out <- run_child(c(
    sprintf("path <- %s", deparse(path)),
    "plain <- utils::read.delim(path, colClasses = 'character', na.strings = character(),",
    "                           encoding = 'UTF-8')",
    "names <- c('junction_aa', 'v_call', 'j_call')",
    "gctorture(TRUE)",
    "d <- Quorvel:::read_tsv_columns_cpp(path, names, 2, 0)",
    "a <- d$junction_aa[c(1, 9, 2)]; b <- d$v_call[5:9]; e <- d$j_call[7]",
    "copy <- d$v_call; copy[1] <- 'X'; s <- unserialize(serialize(d, NULL))",
    "m <- match(d$j_call, d$j_call); whole <- paste(d$junction_aa, d$v_call)",
    "gctorture(FALSE)",
    "cat(identical(whole, paste(plain$junction_aa, plain$v_call)),",
    "    identical(s, as.list(plain[names])), identical(b, plain$v_call[5:9]),",
    "    identical(copy[-1], d$v_call[-1]), identical(a, plain$junction_aa[c(1, 9, 2)]), '\\n')"
  ), timeout = 300)
  expect_identical(out, c("TRUE TRUE TRUE TRUE TRUE", "TRUE"))
})
