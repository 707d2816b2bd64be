# Sharded searches of files beyond sequence_pairs(): repertoire overlap read from a file and
# sharded through part files, against the call on the same rows in memory; runs taken up again,
# which keep the parts still whole; the planner's native keys on teams of any size.

skip_if_not_installed("future")

# CDR3-like sequences, half of them a copy or a one-residue edit of an earlier one, so that
# most shards find pairs and copies within and across samples.
near_sequences <- function(n, seed) {
  set.seed(seed)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  middle <- sample(3:7, n, replace = TRUE)
  s <- vapply(middle, function(m) paste(c("CAS", sample(aa, m, TRUE), "F"), collapse = ""), "")
  for (i in sort(sample(2:n, n %/% 2))) {
    from <- s[sample.int(i - 1L, 1L)]
    at <- sample.int(nchar(from), 1L)
    s[i] <- switch(sample(3L, 1L), from,
                   paste0(substr(from, 1L, at - 1L), sample(aa, 1L), substring(from, at + 1L)),
                   paste0(substr(from, 1L, at - 1L), substring(from, at + 1L)))
  }
  s[sample(n, n %/% 50)] <- ""
  s
}

# A cohort of `n` rows in a TSV file (gzip-compressed for a `.gz` path) and as read back into
# plain strings, the in-memory call's input.
write_cohort_file <- function(n, seed, path) {
  x <- near_sequences(n, seed)
  cohort <- data.frame(junction_aa = x,
                       sample = sample(c("s1", "s2", "s3", "s4", "s5"), n, replace = TRUE),
                       v_call = sample(c("TRBV7", "TRBV19"), n, replace = TRUE),
                       count = sample(1:6, n, replace = TRUE), stringsAsFactors = FALSE)
  con <- if (endsWith(path, ".gz")) gzfile(path, "wb") else file(path, "wb")
  utils::write.table(cohort, con, sep = "\t", quote = FALSE, row.names = FALSE)
  close(con)
  list(path = path, frame = cohort)
}

read_manifest_rows <- function(dir) {
  utils::read.delim(file.path(dir, "manifest.tsv"), comment.char = "#",
                    colClasses = c(checksum = "character", message = "character",
                                   input_digest = "character"))
}

# Changes the middle byte of the file at `path`, keeping its size.
damage_byte <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  at <- length(bytes) %/% 2L
  bytes[at] <- as.raw(bitwXor(as.integer(bytes[at]), 1L))
  writeBin(bytes, path)
}

test_that("repertoire overlap of a file, sharded through part files, equals the call in memory", {
  skip_on_cran()
  dir <- withr::local_tempdir()
  tsv <- write_cohort_file(700, 81, file.path(dir, "cohort.tsv"))
  gz <- write_cohort_file(500, 82, file.path(dir, "cohort.tsv.gz"))
  cases <- list(
    list(info = "tsv", data = tsv, args = list(max_distance = 1)),
    list(info = "tsv counts by", data = tsv,
         args = list(max_distance = 2, count_column = "count", by = "v_call")),
    list(info = "gzip hamming counts", data = gz,
         args = list(max_distance = 1, metric = "hamming", count_column = "count")),
    list(info = "gzip jaccard", data = gz, args = list(max_distance = 1, normalize = "jaccard")),
    list(info = "tsv morisita by", data = tsv,
         args = list(max_distance = 1, count_column = "count", by = "v_call",
                     normalize = "morisita"))
  )
  # The driver's sequences stay in the reader's store: no string is made of them.
  seen <- new.env()
  tracer <- bquote(assign("made", c(.(seen)$made, text_column_made_cpp(plan$x$seq)),
                          envir = .(seen)))
  suppressMessages(trace("write_parts", exit = tracer, where = asNamespace("Quorvel"),
                         print = FALSE))
  withr::defer(suppressMessages(untrace("write_parts", where = asNamespace("Quorvel"))))
  for (backend in c("sequential", "multisession")) {
    use_backend(backend)
    for (case in cases) {
      info <- paste(backend, case$info)
      want <- do.call(repertoire_overlap, c(list(case$data$frame), case$args, nthreads = 1))
      expect_identical(do.call(repertoire_overlap,
                               c(case$args, file = case$data$path, nthreads = 1)), want,
                       info = info)
      seen$made <- numeric()
      expect_identical(do.call(repertoire_overlap,
                               c(case$args, file = case$data$path, nthreads = 1, shards = 4)),
                       want, info = info)
      out <- withr::local_tempdir()
      got <- do.call(repertoire_overlap, c(case$args, file = case$data$path, nthreads = 1,
                                           shards = 3, output_dir = out))
      expect_identical(got, want, info = info)
      expect_identical(seen$made, c(0, 0), info = info)
      manifest <- read_manifest_rows(out)
      expect_identical(manifest$input, sprintf("input-%05d.tsv", 1:3), info = info)
      expect_identical(manifest$status, rep("done", 3), info = info)
      # Taken up again, the finished shards give the same matrix from their files.
      expect_identical(do.call(repertoire_overlap, c(case$args, file = case$data$path,
                                                     nthreads = 1, shards = 3,
                                                     output_dir = out)), want, info = info)
    }
  }
})

test_that("an overlap taken up again reruns only the shards whose files are gone", {
  use_plan(future::sequential)
  dir <- withr::local_tempdir()
  data <- write_cohort_file(600, 83, file.path(dir, "cohort.tsv"))
  args <- list(file = data$path, max_distance = 1, count_column = "count", nthreads = 1,
               shards = 4, output_dir = file.path(dir, "out"))
  want <- repertoire_overlap(data$frame, max_distance = 1, count_column = "count", nthreads = 1)
  expect_identical(do.call(repertoire_overlap, args), want)
  files <- file.path(args$output_dir, read_manifest_rows(args$output_dir)$file)
  unlink(files[3])
  Sys.setFileTime(files[-3], as.POSIXct("2001-01-01", tz = "UTC"))
  expect_identical(do.call(repertoire_overlap, args), want)
  expect_identical(format(file.mtime(files[-3]), "%Y", tz = "UTC"), rep("2001", 3))
  expect_true(file.exists(files[3]))
  # Other counts are another run's input.
  expect_error(do.call(repertoire_overlap, utils::modifyList(args, list(count_column = NULL))),
               "read other sequences or labels than this call's", fixed = TRUE)
  expect_error(do.call(sequence_pairs, args[c("file", "max_distance", "nthreads", "shards",
                                              "output_dir")]),
               "It gave an overlap matrix; this call gives pairs.", fixed = TRUE)
})

test_that("a run taken up again writes only the parts that are missing or damaged", {
  use_plan(future::sequential)
  dir <- withr::local_tempdir()
  data <- write_cohort_file(900, 84, file.path(dir, "cdr3.tsv"))
  out <- file.path(dir, "out")
  args <- list(file = data$path, max_distance = 1, by = "v_call", nthreads = 1, shards = 4,
               output_dir = out)
  want <- sequence_pairs(file = data$path, max_distance = 1, by = "v_call", nthreads = 1)
  parts <- file.path(out, sprintf("input-%05d.tsv", 1:4))
  # Each shard, as it starts, records the year its part was written; while `fail` is set,
  # every shard fails, so the parts stay.
  seen <- new.env()
  seen$years <- list()
  seen$fail <- TRUE
  tracer <- bquote({
    year <- format(file.mtime(file.path(.(out), sprintf("input-%05d.tsv", p$index))), "%Y",
                   tz = "UTC")
    assign("years", c(.(seen)$years, list(c(p$index, year))), envir = .(seen))
    if (.(seen)$fail) stop("the node ran out of scratch space")
  })
  suppressMessages(trace("shard_result", tracer, where = asNamespace("Quorvel"), print = FALSE))
  withr::defer(suppressMessages(untrace("shard_result", where = asNamespace("Quorvel"))))
  old <- as.POSIXct("2001-01-01", tz = "UTC")
  expect_error(do.call(sequence_pairs, c(args, retries = 0)), "Shard 1 of 4")
  expect_true(all(file.exists(parts)))
  written <- tools::md5sum(parts)
  Sys.setFileTime(parts, old)
  # A run after a failed one keeps every whole part: none is written again.
  expect_error(do.call(sequence_pairs, c(args, retries = 0)), "Shard 1 of 4")
  expect_identical(format(file.mtime(parts), "%Y", tz = "UTC"), rep("2001", 4))
  expect_identical(tools::md5sum(parts), written)
  # The manifest knows each part by the digest of its bytes, which its worker checks.
  manifest <- read_manifest_rows(out)
  expect_identical(manifest$input_digest, Quorvel:::file_digests_cpp(parts, 1L))
  expect_null(manifest$input_checksum)
  # A part changed after it was written (one byte, the same size) is refused by its worker
  # before its search; put back as it was, it is kept again.
  original <- readBin(parts[1], "raw", file.size(parts[1]))
  suppressMessages(trace("shard_input", bquote(.(damage_byte)(p$part)),
                         where = asNamespace("Quorvel"), print = FALSE))
  error <- tryCatch(do.call(sequence_pairs, c(args, retries = 0)),
                    error = function(e) cli::ansi_strip(conditionMessage(e)))
  suppressMessages(untrace("shard_input", where = asNamespace("Quorvel")))
  expect_match(error, "Shard 1 of 4", fixed = TRUE)
  expect_match(error, paste("The input", parts[1], "of the shard is not the one written for it."),
               fixed = TRUE)
  expect_equal(file.size(parts[1]), length(original))
  writeBin(original, parts[1])
  Sys.setFileTime(parts, old)
  # One part lost, one damaged (same size, one byte changed), one cut short: only those are
  # written again, and the shards read what the first run wrote.
  unlink(parts[2])
  text <- readBin(parts[3], "raw", file.size(parts[3]))
  text[length(text) - 1L] <- as.raw(bitwXor(as.integer(text[length(text) - 1L]), 1L))
  writeBin(text, parts[3])
  writeLines("position\tsequence", parts[4])
  Sys.setFileTime(parts[3:4], old)
  seen$fail <- FALSE
  seen$years <- list()
  files <- do.call(sequence_pairs, args)
  years <- do.call(rbind, seen$years)
  expect_identical(years[, 1], as.character(1:4))
  expect_identical(years[, 2] == "2001", c(TRUE, FALSE, FALSE, FALSE))
  rows <- do.call(rbind, lapply(files$file, utils::read.delim))
  rows <- rows[order(rows$from, rows$to), ]
  rownames(rows) <- NULL
  expect_equal(rows, want)
  # Finished shards leave no part, and a run after a finished one writes none.
  expect_false(any(file.exists(parts)))
  seen$years <- list()
  expect_identical(do.call(sequence_pairs, args), files)
  expect_length(seen$years, 0)
  expect_false(any(file.exists(parts)))
  # A changed input is written anew and named as another run's.
  other <- write_cohort_file(900, 85, file.path(dir, "other.tsv"))
  expect_error(do.call(sequence_pairs, utils::modifyList(args, list(file = other$path))),
               "read other sequences or labels than this call's", fixed = TRUE)
})

test_that("a manifest that also knew its parts by their MD5 sums is taken up only in memory", {
  use_plan(future::sequential)
  dir <- withr::local_tempdir()
  data <- write_cohort_file(400, 86, file.path(dir, "cdr3.tsv"))
  # The manifest as the earlier layout wrote it: an `input_checksum` column after the digests,
  # an MD5 sum for each part of a file's shards, NA for shards sent their sequences.
  earlier <- function(dir, checksum) {
    path <- file.path(dir, "manifest.tsv")
    lines <- readLines(path)
    body <- !startsWith(lines, "#")
    lines[body] <- paste0(lines[body], "\t", c("input_checksum", rep(checksum, sum(body) - 1)))
    writeLines(lines, path)
  }
  args <- list(file = data$path, max_distance = 1, nthreads = 1, shards = 3,
               output_dir = file.path(dir, "file"))
  files <- do.call(sequence_pairs, args)
  earlier(args$output_dir, "0123456789abcdef0123456789abcdef")
  error <- tryCatch(do.call(sequence_pairs, args),
                    error = function(e) cli::ansi_strip(conditionMessage(e)))
  expect_match(error, "holds 3 shard files of another run", fixed = TRUE)
  expect_match(error, "Its shards' inputs were recorded by an earlier version of Quorvel",
               fixed = TRUE)
  expect_identical(do.call(sequence_pairs, c(args, overwrite = TRUE)), files)
  # Shards sent their sequences had no part: their run is taken up, its manifest rewritten.
  args <- list(data$frame, max_distance = 1, nthreads = 1, shards = 3,
               output_dir = file.path(dir, "memory"))
  first <- do.call(sequence_pairs, args)
  earlier(args$output_dir, "NA")
  unlink(first$file[2])
  Sys.setFileTime(first$file[-2], as.POSIXct("2001-01-01", tz = "UTC"))
  expect_identical(do.call(sequence_pairs, args), first)
  expect_identical(format(file.mtime(first$file[-2]), "%Y", tz = "UTC"), rep("2001", 2))
  manifest <- read_manifest_rows(args$output_dir)
  expect_identical(manifest$status, rep("done", 3))
  expect_null(manifest$input_checksum)
})

test_that("the planner's keys of a text column are the same on any team", {
  set.seed(86)
  x <- near_sequences(3000, 87)
  x[sample(3000, 40)] <- tolower(x[sample(3000, 40)])
  x <- rep(x, 70)
  column <- table_text_column(x)
  want <- list(lengths = nchar(x, type = "bytes"), first = match(x, x),
               outside = grep("[^ACDEFGHIKLMNPQRSTVWY]", x))
  for (identities in c(TRUE, FALSE)) {
    for (threads in c(1L, 3L)) {
      for (input in list(column, x)) {
        got <- Quorvel:::text_keys_cpp(input, "ACDEFGHIKLMNPQRSTVWY", identities, threads)
        expect_identical(got, list(lengths = want$lengths,
                                   first = if (identities) want$first else integer(),
                                   outside = want$outside),
                         info = paste(identities, threads, is_text_column(input)))
      }
    }
  }
  expect_identical(Quorvel:::text_column_made_cpp(column), 0)
})

test_that("a band's positions and the packed parts are the same on any team", {
  set.seed(88)
  len <- sample(c(0:25, 60L), 2e5, replace = TRUE)
  for (wanted in list(logical(0), rep(TRUE, 61), c(FALSE, TRUE), stats::runif(26) < 0.4)) {
    want <- which(c(wanted, logical(61))[len + 1L])
    for (threads in c(1L, 3L)) {
      expect_identical(Quorvel:::length_positions_cpp(len, wanted, threads), want,
                       info = paste(sum(wanted), threads))
    }
  }
  # The same bands, and the counts of the lengths, of the texts of a text column (its store) and
  # of plain strings (copied).
  short <- len[seq_len(2e4)]
  texts <- strrep("C", short)
  for (input in list(texts, table_text_column(texts))) {
    for (threads in c(1L, 3L)) {
      info <- paste(is_text_column(input), threads)
      expect_identical(Quorvel:::text_length_counts_cpp(input, threads),
                       tabulate(short + 1L, max(short) + 1L), info = info)
      for (wanted in list(logical(0), c(TRUE, FALSE, TRUE), stats::runif(26) < 0.4)) {
        expect_identical(Quorvel:::text_length_positions_cpp(input, wanted, threads),
                         which(c(wanted, logical(61))[short + 1L]), info = info)
      }
    }
  }
  expect_identical(Quorvel:::text_length_counts_cpp(character(), 2L), integer())
  # A packed part holds the bytes of the part file of its positions, whatever the team, and
  # reads back into the texts at those positions.
  x <- c(near_sequences(3000, 89), "", "a\tb", "\"q\"", "l\nm", "x\ry")
  parts <- list(sample.int(length(x), 5000, replace = TRUE), rev(seq_along(x)), integer(),
                length(x) - 0:4)
  for (input in list(x, table_text_column(x))) {
    for (threads in c(1L, 3L)) {
      packed <- Quorvel:::pack_text_parts_cpp(input, parts, threads)
      for (k in seq_along(parts)) {
        info <- paste(is_text_column(input), threads, k)
        path <- tempfile(fileext = ".tsv")
        Quorvel:::write_text_parts_cpp(path, "sequence", list(list(list(positions = parts[[k]],
                                                                         columns = list(x)))),
                                       TRUE, threads)
        expect_identical(as.vector(packed[[k]]), readBin(path, "raw", file.size(path)),
                         info = info)
        unlink(path)
        texts <- unpack_texts(structure(packed[[k]], class = "quorvel_texts"), threads)
        expect_identical(as.character(texts), x[parts[[k]]], info = info)
      }
    }
  }
  expect_error(Quorvel:::pack_text_parts_cpp(x, list(0L), 1L),
               "A position of a packed part is outside the texts.", fixed = TRUE)
})

test_that("a band's texts split into its owned lengths and its partners, from any input", {
  # Byte lengths (a two-byte residue counts two), quoted texts in the packed part, empty texts,
  # and lengths beyond the flags, over several blocks of rows (dealt to a team of 1, 3 and 8);
  # the oracle splits the strings in R. A part in a file is the one a worker on the caller's
  # machine reads.
  set.seed(90)
  x <- c(fuzz_texts(70000, c(table_residues, "\t", "\n", "\"", "\u00e9"), 14), "", "\"\"")
  len <- nchar(x, type = "bytes")
  file <- Quorvel:::pack_shard_texts(list(x = list(seq = x), threads = 2L),
                                     list(list(x = seq_along(x))), withr::local_tempdir())$x[[1]]
  inputs <- list(strings = x, column = table_text_column(x), packed = Quorvel:::pack_texts(x),
                 file = file)
  for (wanted in list(c(FALSE, TRUE), stats::runif(12) < 0.5, rep(TRUE, 20), logical(3))) {
    mine <- c(wanted, logical(40))[len + 1L]
    for (kind in names(inputs)) for (threads in c(1L, 3L, 8L)) {
      band <- if (kind == "file") {
        Quorvel:::read_band_file_cpp(file$path, file$starts, wanted, threads)
      } else {
        Quorvel:::split_band_texts_cpp(inputs[[kind]], wanted, threads)
      }
      info <- paste(kind, sum(wanted), threads)
      expect_identical(band$partner_at, which(!mine), info = info)
      expect_identical(as.character(band$partners), x[!mine], info = info)
      expect_identical(as.character(band$owned), x[mine], info = info)
      if (all(mine)) {
        expect_null(band$owned_at)
        if (kind %in% c("strings", "column")) {
          expect_identical(band$owned, inputs[[kind]], info = info)
        }
      } else {
        expect_identical(band$owned_at, which(mine), info = info)
      }
    }
  }
  # Read whole, as a shard that is no band reads its texts.
  expect_identical(as.character(Quorvel:::read_texts_file(file, 3L)), x)
  expect_error(Quorvel:::split_band_texts_cpp(charToRaw("position\tsequence\n1\t\"CA"), TRUE, 1L),
               "A packed part ends inside a row.", fixed = TRUE)
  expect_error(Quorvel:::split_band_texts_cpp(1:3, TRUE, 1L),
               "The texts of a band must be a packed part or a character vector.", fixed = TRUE)
})

test_that("a text column is planned into the shards of the same sequences as strings", {
  # A text column searched whole is planned from the counts and bands of lengths in its store,
  # plain strings (and labelled or cross plans) from a vector of their lengths.
  plan_of <- function(x, y, by, d, metric, shards) {
    plan <- Quorvel:::search_plan(
      x = x, y = y, max_distance = d, distance_given = TRUE, max_fraction = NULL,
      metric = metric, by = by, link = "all", nthreads = 2L, progress = FALSE,
      sequence_column = "junction_aa", id_column = "sequence_id", na = "error",
      subst_matrix = NULL, gap_open = -10L, gap_extend = -1L)
    Quorvel:::plan_shards(plan, shards)
  }
  x <- near_sequences(3000, 91)
  set.seed(92)
  x[sample(3000, 300)] <- vapply(sample(c(1:2, 12:16), 300, TRUE), function(m) {
    paste(rep("W", m), collapse = "")
  }, "")
  v <- sample(c("TRBV7", "TRBV19"), 3000, replace = TRUE)
  cases <- list(list("one set", 1:3000, NULL, NULL, 1, "levenshtein", 5),
                list("one set, lengths cut finer", 1:3000, NULL, NULL, 2, "levenshtein", 23),
                list("hamming", 1:3000, NULL, NULL, 1, "hamming", 7),
                list("labels", 1:3000, NULL, "v_call", 1, "levenshtein", 6),
                list("query against target", 1:1000, 1001:3000, NULL, 1, "levenshtein", 6))
  for (case in cases) {
    frames <- lapply(c(FALSE, TRUE), function(column) {
      side <- function(at) {
        if (is.null(at)) return(NULL)
        data.frame(junction_aa = if (column) table_text_column(x[at]) else x[at],
                   v_call = v[at], stringsAsFactors = FALSE)
      }
      list(x = side(case[[2]]), y = side(case[[3]]))
    })
    expect_true(is_text_column(frames[[2]]$x$junction_aa))
    plans <- lapply(frames, function(f) plan_of(f$x, f$y, case[[4]], case[[5]], case[[6]],
                                                 case[[7]]))
    expect_gt(length(plans[[1]]), 1L)
    expect_identical(plans[[2]], plans[[1]], info = case[[1]])
  }
})

test_that("runs of pairs join into the rows that order() gives, sorted or not", {
  set.seed(90)
  withr::local_options(Quorvel.team_by_work = FALSE)
  # Keys of many rows each (the merge's stretches of from values cut there) or of few.
  for (case in list(list(sorted = TRUE, froms = 200L), list(sorted = FALSE, froms = 200L),
                    list(sorted = TRUE, froms = 3L))) {
    runs <- lapply(c(400, 0, 1, 250, 90), function(n) {
      # Distinct pairs within and across runs, as shards own them.
      key <- sample.int(40000L, n)
      from <- (key - 1L) %% case$froms + 1L
      to <- (key - 1L) %/% case$froms + 1L
      o <- if (case$sorted) order(from, to) else seq_len(n)
      list(from = from[o], to = to[o], distance = sample(0:2, n, TRUE)[o])
    })
    from <- unlist(lapply(runs, `[[`, "from"))
    to <- unlist(lapply(runs, `[[`, "to"))
    distance <- unlist(lapply(runs, `[[`, "distance"))
    o <- order(from, to)
    want <- data.frame(from = from[o], to = to[o], distance = distance[o])
    for (threads in c(1L, 3L, 8L)) {
      got <- Quorvel:::join_pair_runs_cpp(lapply(runs, `[[`, "from"), lapply(runs, `[[`, "to"),
                                          lapply(runs, `[[`, "distance"), threads)
      expect_identical(got, want, info = sprintf("sorted %s, %d from values, %d threads",
                                                 case$sorted, case$froms, threads))
    }
  }
  empty <- Quorvel:::join_pair_runs_cpp(list(), list(), list(), 2L)
  expect_identical(empty, data.frame(from = integer(), to = integer(), distance = integer()))
})

test_that("a part's positions read natively as as.integer() reads them", {
  set.seed(91)
  v <- as.character(c(0L, 7L, sample.int(.Machine$integer.max, 5000), .Machine$integer.max))
  for (input in list(v, table_text_column(v))) {
    for (threads in c(1L, 3L)) {
      expect_identical(Quorvel:::text_integers_cpp(input, threads), as.integer(v),
                       info = paste(is_text_column(input), threads))
    }
  }
  for (bad in c("", "-1", "1e3", " 12", "2147483648", "99999999999", "NA")) {
    expect_error(Quorvel:::text_integers_cpp(c("5", bad), 1L),
                 "A text of the positions is not a whole number of an R vector.", fixed = TRUE,
                 info = bad)
  }
})
