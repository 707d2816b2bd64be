# motif_counts(): the table against the brute-force counter, the grouped call against a loop of
# single calls, the documented row order, and the argument messages.

motif_rows <- function(res) {
  data.frame(motif = res$motif, k = nchar(res$motif, type = "bytes"), count = res$frequency,
             stringsAsFactors = FALSE)
}

test_that("counts equal the brute-force counter, in the documented order", {
  x <- random_sequences(60, seed = 3L, p_na = 0)
  for (masked in c(FALSE, TRUE)) {
    for (threads in 1:2) {
      got <- motif_counts(x, k = c(3, 1, 8, 3), masked = masked, nthreads = threads)
      want <- motif_rows(oracle_motif(x, c(1L, 3L, 8L), masked, "X"))
      want <- want[order(want$k, want$motif, method = "radix"), ]
      rownames(want) <- NULL
      expect_identical(got, want, info = sprintf("masked %s, %d threads", masked, threads))
    }
  }
})

test_that("`by` gives what a loop of single calls over split() gives", {
  x <- random_sequences(300, seed = 5L, p_na = 0, max_length = 25L)
  set.seed(9)
  labels <- sample(c("GILGFVFTL", "NLVPMVATV", "KLGGALQAK", "ELAGIGILTV", "AVFDRKSDAK"),
                   length(x), replace = TRUE, prob = c(10, 5, 3, 1, 0.2))
  loop <- function(x, by, ...) {
    parts <- lapply(split(x, by), motif_counts, ...)
    out <- do.call(rbind, Map(function(g, m) cbind(group = rep(g, nrow(m)), m),
                              names(parts), parts))
    rownames(out) <- NULL
    out
  }
  for (masked in c(FALSE, TRUE)) {
    want <- loop(x, labels, k = c(2, 4, 9), masked = masked, nthreads = 1)
    for (threads in 1:2) {
      got <- motif_counts(x, k = c(2, 4, 9), masked = masked, by = labels, nthreads = threads)
      expect_identical(got, want, info = sprintf("masked %s, %d threads", masked, threads))
    }
  }
  # the group column keeps the type of `by`, and is named after a column of a data frame
  levels <- c("z", "a", "unused")
  f <- factor(c("a", "z", "a"), levels = levels)
  got <- motif_counts(c("CAS", "CAT", "CAS"), k = 3, by = f, nthreads = 1)
  expect_identical(got$group, factor(c("z", "a"), levels = levels))
  expect_identical(got$count, c(1L, 2L))
  # character groups in byte order, whatever the locale's collation
  got <- motif_counts(c("CA", "CA", "CA"), k = 2, by = c("b", "B", "a"), nthreads = 1)
  expect_identical(got$group, c("B", "a", "b"))
  got <- motif_counts(data.frame(cdr3 = c("AAB", "AB"), n = c(10, 2)), k = 2, by = "n",
                      nthreads = 1)
  expect_identical(got, data.frame(n = c(2, 10, 10), motif = c("AB", "AA", "AB"), k = 2L,
                                   count = 1L))
})

test_that("bad arguments are refused with messages naming them", {
  cases <- list(
    list("NA sequence", list(x = c("CAS", NA)), paste(
      "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out.")),
    list("number", list(x = 1:3), paste("`x` must be a character vector, a factor or a data frame",
                                        "of sequences, not an integer vector.")),
    list("numbers in a column", list(x = data.frame(cdr3 = 1:2)),
         "`x$cdr3` must be a character vector or a factor of sequences, not an integer vector."),
    list("NA in a column", list(x = data.frame(junction_aa = c("CAS", NA))),
         paste("`x$junction_aa` has an NA sequence at position 2; use `na = \"drop\"` to leave",
               "NA sequences out.")),
    list("no sequence column", list(x = data.frame(seq = "CAS")),
         "`x` has no column of sequences: none of junction_aa, cdr3_aa or cdr3."),
    list("k zero", list(k = 0), "`k` must be positive whole numbers."),
    list("k fraction", list(k = 2.5), "`k` must be positive whole numbers."),
    list("masked NA", list(masked = NA), "`masked` must be `TRUE` or `FALSE`."),
    list("mask two bytes", list(mask = "XX"),
         "`mask` must be one single-byte character, such as \"X\"."),
    list("by length", list(by = c("a", "b")),
         "`by` must be a column name of `x` or a vector with one label per sequence."),
    list("by NA", list(x = c("CAS", "CAT"), by = c("a", NA)),
         paste("`by` has an NA label at position 2; use `na = \"drop\"` to leave out the",
               "sequences with NA labels.")),
    list("by column", list(x = data.frame(cdr3 = "CAS"), by = "epitope"),
         "Column `epitope` named in `by` not found in `x`.")
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = c("CAS", "CAT", "CAS")), case[[2]])
    expect_identical(error_line(do.call(motif_counts, c(args, nthreads = 1))), case[[3]],
                     info = case[[1]])
  }
})

tally <- function(sequences = c("CAS", "CAT", "CAS"), group = c(1L, 2L, 1L), n_groups = 2L,
                  lengths = 2L, masked = FALSE, mask = "X", nthreads = 1L) {
  Quorvel:::tally_motifs_by_group(sequences, group, n_groups, lengths, masked, mask, nthreads)
}

test_that("the grouped routine refuses group numbers and masks it cannot count", {
  # Group numbers index the routine's tables, so a check that let one through could take R down:
  # the cases run in a child, each printing its message on a line of its own.
  cases <- list(
    list("group shorter than sequences", list(group = 1:2),
         "`group` has 2 elements but `sequences` has 3."),
    list("group longer than sequences", list(group = c(1L, 1L, 1L, 2L)),
         "`group` has 4 elements but `sequences` has 3."),
    list("NA group", list(group = c(1L, NA, 2L)), "`group` is NA at element 2."),
    list("group zero", list(group = c(1L, 0L, 2L)),
         "`group` holds 0 at element 2, outside 1 to `n_groups` = 2."),
    list("group beyond n_groups", list(group = c(1L, 2L, 3L)),
         "`group` holds 3 at element 3, outside 1 to `n_groups` = 2."),
    list("negative n_groups beats the group numbers", list(n_groups = -1L),
         "`n_groups` is -1; it cannot be negative."),
    list("group numbers are checked before the mask", list(group = c(0L, 1L, 1L), mask = ""),
         "`group` holds 0 at element 1, outside 1 to `n_groups` = 2."),
    list("empty mask", list(mask = ""), "`mask` is empty; it must hold one byte.")
  )
  out <- run_child(c(
    "tally <- function(sequences = c('CAS', 'CAT', 'CAS'), group = c(1L, 2L, 1L),",
    "                  n_groups = 2L, lengths = 2L, masked = FALSE, mask = 'X') {",
    "  Quorvel:::tally_motifs_by_group(sequences, group, n_groups, lengths, masked, mask, 2L)",
    "}",
    vapply(cases, function(case) sprintf(
      "cat(tryCatch({ do.call(tally, %s); 'no error' }, error = conditionMessage), '\\n')",
      deparse1(case[[2]])), ""
    )
  ), lines = length(cases) + 1L)
  for (i in seq_along(cases)) {
    expect_identical(out[i], cases[[i]][[3]], info = cases[[i]][[1]])
  }
  expect_identical(out[length(cases) + 1L], "TRUE")
})

test_that("the grouped routine counts what the ungrouped one counts, group by group", {
  x <- random_sequences(200, seed = 21L, p_na = 0, max_length = 20L)
  group <- rep_len(c(3L, 1L, 1L, 4L), length(x)) # group 2 is empty and has no rows
  for (masked in c(FALSE, TRUE)) {
    want <- do.call(rbind, lapply(c(1L, 3L, 4L), function(g) {
      one <- calculateMotif_cpp(x[group == g], c(2L, 7L, 8L, 11L), masked, "X", 1L)
      k <- nchar(one$motif, type = "bytes")
      o <- order(k, one$motif, method = "radix")
      data.frame(group = g, motif = one$motif[o], count = one$frequency[o])
    }))
    # lengths below 1 count nothing; more threads than groups still give one table per group
    for (threads in c(1L, 2L, 7L)) {
      got <- tally(x, group, 4L, c(-1L, 0L, NA, 2L, 7L, 8L, 11L), masked, "X", threads)
      info <- sprintf("masked %s, %d threads", masked, threads)
      expect_identical(got$group, want$group, info = info)
      expect_identical(got$motif, want$motif, info = info)
      expect_identical(got$count, want$count, info = info)
    }
  }
  # a multi-byte mask gives its first byte
  got <- tally("AB", 1L, 1L, 1L, TRUE, "Z\u00e9")
  expect_identical(got, list(group = c(1L, 1L, 1L), motif = c("A", "B", "Z"),
                             count = c(1L, 1L, 2L)))
  expect_identical(tally(character(), integer(), 0L),
                   list(group = integer(), motif = character(), count = integer()))
})

test_that("a grouped count too large to hold stops early with a message", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizers need more address space")
  # One small group beside one whose masked windows of 10^5 bytes would take terabytes.
  script <- c("long <- intToUtf8(sample(65:90, 2e5, TRUE))",
              "took <- system.time(r <- tryCatch(motif_counts(c('CASS', long), k = 1e5,",
              "  masked = TRUE, by = c('small', 'large'), nthreads = 2),",
              "  error = conditionMessage))[['elapsed']]",
              "cat(r, '\\n', took < 20, '\\n', sep = '')")
  out <- run_child(script, limits = "ulimit -v 2000000;", lines = 3)
  expect_match(out[1], paste0(
    "^motif_counts\\(by = \\) stopped counting: the motif tables reached [0-9]+ entries, about ",
    "[0-9.]+ GB with the result, more than the [0-9.]+ GB of memory the call can use; count ",
    "fewer or shorter `k`, fewer sequences at a time, or without `masked`\\.$"))
  expect_identical(out[2:3], c("TRUE", "TRUE"))
})

test_that("a long grouped count stops promptly on Ctrl-C", {
  out <- run_child(c(
    "aa <- 'ACDEFGHIKLMNPQRSTVWY'",
    "invisible(calculateMotif_cpp('A', 1L, FALSE, 'X', 2L))",
    "system(sprintf('sleep 1.5 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "started <- Sys.time()",
    "outcome <- tryCatch({",
    "  Quorvel:::tally_motifs_by_group(rep(strrep(aa, 5000), 600), rep(1:3, 200), 3L,",
    "                                  rep(6L, 40), TRUE, 'X', 2L)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "cat(outcome, as.numeric(difftime(Sys.time(), started, units = 'secs')), '\\n')"
  ))
  words <- strsplit(out[1], " +")[[1]]
  expect_identical(words[1], "interrupted")
  expect_lt(as.numeric(words[2]), 4)
  expect_identical(out[2], "TRUE")
})

test_that("grouped counts whose result R cannot allocate leave the process size flat", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizers' allocator keeps freed memory")
  # R's vector heap is capped a little above what the session holds, so the heavy call's columns
  # cannot be allocated once its native tables are done; the light calls succeed or fail in
  # their checks.
  out <- run_child(c(
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- vapply(1:40000, function(i) paste(sample(aa, 12, TRUE), collapse = ''), '')",
    "tally <- function(...) Quorvel:::tally_motifs_by_group(...)",
    "outcome <- function(expr) tryCatch({ expr; 'ok' }, error = function(e) conditionMessage(e))",
    "light <- list(",
    "  function() tally(x[1:50], rep(1:2, 25), 2L, c(3L, 9L), TRUE, 'X', 2L),",
    "  function() tally(x[1:50], rep(0:1, 25), 2L, 3L, TRUE, 'X', 2L),",
    "  function() tally(x[1:50], rep(1:2, 25), 2L, 3L, TRUE, '', 2L))",
    "heavy <- function() tally(x, rep(1:2, 20000), 2L, 5:7, TRUE, 'X', 2L)",
    "invisible(mem.maxVSize(ceiling(gc()[2, 4]) + 20))",
    "rss <- numeric(0)",
    "failures <- character(0)",
    "for (it in 1:60) {",
    "  for (f in light) outcome(f())",
    "  if (it %% 6 == 0) {",
    "    failures <- c(failures, outcome(heavy()))",
    "    rss <- c(rss, rss_mb())",
    "  }",
    "}",
    "cat(failures[1], '\\n')",
    "cat(all(startsWith(failures, 'motif_counts(by = ) could not build its result of')), '\\n')",
    "cat(round(rss), '\\n')",
    "cat(max(rss[5:10]) - rss[4] < 30, '\\n')"
  ), lines = 5, timeout = 300)
  expect_match(out[1], "^motif_counts\\(by = \\) could not build its result of [0-9]+ rows: ")
  expect_identical(out[2], "TRUE", info = paste(out, collapse = "\n"))
  expect_identical(out[4:5], c("TRUE", "TRUE"), info = out[3])
})

test_that("the motif counter keeps its name beside igraph, attached after it", {
  skip_if_not_installed("igraph")
  out <- run_child(c(
    "suppressPackageStartupMessages(library(igraph))",
    "m <- motif_counts(c('CASS', 'CASQ'), k = 3, nthreads = 1)",
    "cat(nrow(m), sum(m$count), '\\n')"
  ))
  expect_identical(out, c("3 4", "TRUE"))
})
