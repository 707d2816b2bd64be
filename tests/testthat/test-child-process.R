# Calls that end early or push the limits, each in a child R process (helper-child-process.R):
# Ctrl-C inside long pieces of work, thread counts far beyond the machine, outputs too large to
# hold, memory running out, and results R cannot allocate, after which no native memory may stay.

sanitizing <- nzchar(Sys.getenv("QUORVEL_SANITIZE"))

test_that("long calls stop promptly on Ctrl-C and leave the session usable", {
  # Each call would run for several seconds; the signal comes after `delay` seconds and must end
  # it within about one more. The encoding would write 2 GB and the copies 1.6 GB of rows, so
  # their children have capped address space: a regression fails there instead of taking the
  # machine's memory.
  random <- "vapply(1:%d, function(i) paste(sample(aa_vector, %d, TRUE), collapse = ''), '')"
  long_calls <- list(
    motif = list(1.5, paste("calculateMotif_cpp(rep(strrep(aa, 5000), 600),",
                            "rep(6L, 40), TRUE, 'X', 2L)"), ""),
    encoding = list(0.5, paste("encodeSequences_cpp(rep(strrep(aa, 2), 1.5e4),",
                               "'onehot', aa_vector, NULL, '-', 'none', 400L, 1L)"),
                    address_cap(3000000)),
    many_alignments = list(1.5, paste("fast_edge_list(", sprintf(random, 30000L, 15L), ", 60,",
                                      "NULL, NULL, FALSE, FALSE, 'nw', 'none', NULL, -10L, -1L,",
                                      "'all')"), ""),
    one_long_alignment = list(1.5, paste("fast_edge_list(", sprintf(random, 2L, 1000000L),
                                         ", 60, NULL, NULL, FALSE, FALSE, 'nw', 'none', NULL,",
                                         "-10L, -1L, 'all')"), ""),
    copies = list(0.5, paste("fast_edge_list(rep('CASSLGQ', 10000), 1, NULL, NULL, FALSE, FALSE,",
                             "'levenshtein', 'none', NULL, -10L, -1L, 'all')"),
                  address_cap(3000000))
  )
  for (name in names(long_calls)) {
    delay <- long_calls[[name]][[1]]
    out <- run_child(c(
      "aa <- 'ACDEFGHIKLMNPQRSTVWY'",
      "aa_vector <- strsplit(aa, '')[[1]]",
      "invisible(calculateMotif_cpp('A', 1L, FALSE, 'X', 2L))",
      sprintf("system(sprintf('sleep %g && kill -INT %%d', Sys.getpid()), wait = FALSE)", delay),
      "started <- Sys.time()",
      sprintf("outcome <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
              long_calls[[name]][[2]]),
      "cat(outcome, as.numeric(difftime(Sys.time(), started, units = 'secs')), '\\n')"
    ), limits = long_calls[[name]][[3]])
    words <- strsplit(out[1], " +")[[1]]
    expect_identical(words[1], "interrupted", info = name)
    expect_lt(as.numeric(words[2]), delay + 2.5, label = name)
    expect_identical(out[2], "TRUE", info = name)
  }
})

test_that("any thread count runs on a team that can start and is echoed as asked", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Under a 2.5 GB cap each worker's 8 MB stack leaves room for about 130 threads; the work of
  # every call here asks for more. The count also stays the default of the edge list's search.
  call_all <- function(n) c(
    sprintf("enc_%s <- encodeSequences_cpp(x, 'onehot', aa, NULL, '-', 'none', 0L, %s)", n, n),
    sprintf("motif_%s <- calculateMotif_cpp(x[1:300], 1:9, TRUE, 'X', %s)", n, n),
    sprintf(paste("edges_%s <- fast_edge_list(x, 2, NULL, NULL, FALSE, FALSE, 'levenshtein',",
                  "'none', NULL, -10L, -1L, 'all')"), n)
  )
  for (threads in c("1000L", "1000000L", ".Machine$integer.max")) {
    out <- run_child(c(
      "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
      "x <- vapply(1:2000, function(i) paste(sample(aa, 100, TRUE), collapse = ''), '')",
      "x[2:20] <- x[1]",
      paste("n <-", threads), call_all("n"), call_all("1L"),
      "enc_ok <- identical(enc_n$threads, n) && identical(enc_n[1:4], enc_1L[1:4])",
      "cat(enc_ok, identical(motif_n, motif_1L), identical(edges_n, edges_1L), '\\n')"
    ), limits = "ulimit -v 2500000;")
    expect_identical(out, c("TRUE TRUE TRUE", "TRUE"), info = threads)
  }
})

test_that("a team the system cannot start is an R error before the region", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Stacks of 100 GB each cannot be reserved on this kind of machine: the first worker fails.
  out <- run_child(c(
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- vapply(1:2000, function(i) paste(sample(aa, 100, TRUE), collapse = ''), '')",
    "r <- tryCatch({ encodeSequences_cpp(x, 'onehot', aa, NULL, '-', 'none', 0L, 4L); 'ran' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "export OMP_STACKSIZE=100G;")
  expect_identical(out, c(paste(
    "The system could not start a team of 4 threads (it started 1, then: Resource temporarily",
    "unavailable); ask for fewer with `nthreads`."), "TRUE"))
})

test_that("outputs too large to hold stop early and say which argument to change", {
  skip_if(sanitizing, "the sanitizers need more address space")
  out <- run_child(c(
    "msg <- function(expr) tryCatch({ expr; 'finished' }, error = function(e) conditionMessage(e))",
    "edges <- function(x, threshold, metric, link) {",
    "  fast_edge_list(x, threshold, NULL, NULL, FALSE, FALSE, metric, 'none', NULL, -10L, -1L,",
    "                 link)",
    "}",
    "started <- Sys.time()",
    "cat(msg(edges(rep('CASS', 1e6), 1, 'levenshtein', 'all')), '\\n')",
    "x <- vapply(1:20000, function(i) paste(sample(LETTERS[1:4], 12, TRUE), collapse = ''), '')",
    "cat(msg(edges(x, 0.99, 'hamming', 'star')), '\\n')",
    "long <- paste(sample(LETTERS, 2e5, TRUE), collapse = '')",
    "cat(msg(calculateMotif_cpp(long, 100000L, TRUE, 'X', 2L)), '\\n')",
    "cat(as.numeric(difftime(Sys.time(), started, units = 'secs')) < 20, '\\n')"
  ), limits = "ulimit -v 2000000;", lines = 5)
  expect_identical(out[1], paste(
    "With `link_mode = \"all\"`, identical sequences alone would give 499999500000 rows, more",
    "than the 2147483647 rows a data frame can hold; use `link_mode = \"star\"`."))
  expect_match(out[2], paste0(
    "^fast_edge_list stopped searching at [0-9]+ rows, about [0-9.]+ GB with the result, more ",
    "than the [0-9.]+ GB of memory the call can use; lower `threshold`, or use ",
    "`link_mode = \"star\"` where copies multiply the rows\\.$"))
  expect_match(out[3], paste0(
    "^calculateMotif_cpp stopped counting: the motif tables reached [0-9]+ entries, about ",
    "[0-9.]+ GB with the result, more than the [0-9.]+ GB of memory the call can use; count ",
    "fewer or shorter `motif_lengths`, fewer `sequences` at a time, or without ",
    "`masked_variants`\\.$"))
  expect_identical(out[4:5], c("TRUE", "TRUE"))
})

test_that("memory running out inside a region is an R error saying what was being built", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Damerau within 10^5 of two 10^5-byte texts needs the whole 40 GB table.
  out <- run_child(c(
    "x <- replicate(2, paste(sample(LETTERS, 1e5, TRUE), collapse = ''))",
    "r <- tryCatch({ fast_edge_list(x, 1e5, NULL, NULL, FALSE, FALSE, 'damerau', 'none', NULL,",
    "                               -10L, -1L, 'all'); 'finished' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "ulimit -v 2000000;")
  expect_identical(out, c(paste(
    "fast_edge_list ran out of memory while searching 2 unique sequences (0 rows so far); lower",
    "`threshold`."), "TRUE"))
})

test_that("calls that succeed or fail in every way leave the process size flat", {
  skip_if(sanitizing, "the sanitizers' allocator keeps freed memory in quarantine")
  # R's vector heap is capped a little above what the session holds, so the results of the
  # heavy calls cannot be allocated after their native work is done: before, each such motif
  # call left its tables behind, each encoding call its copy of the texts.
  out <- run_child(c(
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- vapply(1:40000, function(i) paste(sample(aa, 12, TRUE), collapse = ''), '')",
    "long <- rep(strrep('ACDEFGHIKL', 10), 1e5)",
    "edges <- function(x, link = 'all', ...) {",
    "  fast_edge_list(x, 1, ..., FALSE, FALSE, 'levenshtein', 'none', NULL, -10L, -1L, link)",
    "}",
    "outcome <- function(expr) tryCatch({ expr; 'ok' }, error = function(e) conditionMessage(e))",
    "light <- list(",
    "  function() calculateMotif_cpp(x[1:50], 1:9, TRUE, 'X', 2L),",
    "  function() calculateMotif_cpp(x, 'two', TRUE, 'X', 2L),",
    "  function() encodeSequences_cpp(x[1:50], 'onehot', aa, NULL, '-', 'none', 0L, 2L),",
    "  function() encodeSequences_cpp(x[1:50], 'onehot', c(aa, 'A'), NULL, '-', 'none', 0L, 2L),",
    "  function() encodeSequences_cpp(x, 'property', aa, NULL, '-', 'none', 0L, 2L),",
    "  function() edges(x[1:300], 'all', NULL, NULL),",
    "  function() edges(x[1], 'all', NULL, NULL),",
    "  function() fast_edge_list(x, 1, x[1:5], NULL, TRUE, FALSE, 'levenshtein', 'none', NULL,",
    "                            -10L, -1L, 'star'),",
    "  function() edges(rep('CASS', 1e5), 'all', NULL, NULL))",
    "heavy <- list(",
    "  motif = function() calculateMotif_cpp(x, 5:7, TRUE, 'X', 2L),",
    "  encoding = function() encodeSequences_cpp(long, 'onehot', aa, NULL, '-', 'none', 0L, 2L),",
    "  edge_list = function() edges(rep('CASSLGQ', 6000), 'all', NULL, NULL))",
    "invisible(mem.maxVSize(ceiling(gc()[2, 4]) + 20))",
    "rss <- numeric(0)",
    "failures <- character(0)",
    "for (it in 1:120) {",
    "  for (f in light) outcome(f())",
    "  if (it %% 12 == 0) {",
    "    failures <- c(failures, vapply(heavy, function(f) outcome(f()), ''))",
    "    rss <- c(rss, rss_mb())",
    "  }",
    "}",
    "cat(all(startsWith(failures, c('calculateMotif_cpp could not build its result',",
    "                                'encodeSequences_cpp could not allocate its result',",
    "                                'fast_edge_list could not build its result'))), '\\n')",
    "cat(failures[1:3], sep = '\\n')",
    "cat(round(rss), '\\n')",
    "cat(max(rss[5:10]) - rss[4] < 30, '\\n')"
  ), lines = 7, timeout = 300)
  expect_identical(out[1], "TRUE", info = paste(out, collapse = "\n"))
  expect_match(out[2], "^calculateMotif_cpp could not build its result of [0-9]+ motifs: ")
  expect_match(out[3], paste0("^encodeSequences_cpp could not allocate its result \\(2 arrays ",
                              "of 210000000 doubles\\): "))
  expect_match(out[4], "^fast_edge_list could not build its result of 17997000 rows: ")
  expect_identical(out[6:7], c("TRUE", "TRUE"), info = out[5])
})

test_that("a progress bar redrawn often stops cleanly when drawing fails", {
  # cli redraws every 20 ms here; a handler that fails on the bar's message must end the call
  # with that error, as if the search had raised it, and leave the session usable.
  out <- run_child(c(
    "options(cli.progress_show_after = 0)",
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- vapply(1:4000, function(i) paste(sample(aa, 15, TRUE), collapse = ''), '')",
    "r <- tryCatch(withCallingHandlers(sequence_pairs(x, x[1:2000], metric = 'nw',",
    "  max_distance = 40, progress = TRUE, nthreads = 2),",
    "  message = function(m) stop('drawing failed')), error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "CLI_TICK_TIME=20")
  expect_identical(out, c("drawing failed", "TRUE"))
})
