# Calls that end early or push the limits, each in a child R process (helper-child-process.R):
# Ctrl-C inside long pieces of work, thread counts far beyond the machine, thread limits, stacks
# that cannot be reserved, outputs too large to hold, memory running out, and results R cannot
# allocate, after which no native memory may stay.

# The cases every routine of the harness table (helper-routine-table.R) must pass come first,
# one child per routine, so that a routine that takes R down names itself; the cases of single
# routines follow.

test_that("every routine runs any thread count on a team that can start", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Under a 2.5 GB cap each worker's 8 MB stack and its allocator's arena leave room for about
  # 130 threads, and the small calls ask for their whole team whatever their work.
  for (name in threaded_routines()) {
    out <- table_child(c(
      sprintf("name <- %s", deparse(name)),
      "args <- routine_table[[name]]$small(1)",
      "check <- routine_table[[name]]$check",
      "one <- table_call(name, args, 1L)",
      "for (n in c(1000L, 1000000L, .Machine$integer.max)) {",
      "  got <- table_call(name, args, n)",
      "  cat(sprintf('%d %s %s\\n', n, table_same(name, got, one),",
      "              is.null(check) || check(got, n)))",
      "}"
    ), limits = "ulimit -v 2500000;", lines = 4)
    expect_identical(out, c("1000 TRUE TRUE", "1000000 TRUE TRUE", "2147483647 TRUE TRUE",
                            "TRUE"), info = paste(c(name, out), collapse = "\n"))
  }
})

test_that("every routine under OMP_THREAD_LIMIT=2 gives at 4 threads its 1-thread result", {
  for (name in threaded_routines()) {
    out <- table_child(c(
      sprintf("name <- %s", deparse(name)),
      "args <- routine_table[[name]]$small(1)",
      "cat(table_same(name, table_call(name, args, 4L), table_call(name, args, 1L)), '\\n')"
    ), limits = "export OMP_THREAD_LIMIT=2;")
    expect_identical(out, c("TRUE", "TRUE"), info = paste(c(name, out), collapse = "\n"))
  }
})

test_that("every routine whose team cannot have its stacks fails in R, or runs", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Stacks of 100 GB each cannot be reserved on this kind of machine: the first worker fails,
  # which must become an R error before the region (or a team of one, or none at all).
  team_error <- paste0("^The system could not start a team of [0-9]+ threads \\(it started ",
                       "[0-9]+, then: [^)]+\\); ask for fewer with `nthreads`\\.$")
  for (name in threaded_routines()) {
    out <- table_child(c(
      sprintf("name <- %s", deparse(name)),
      "args <- routine_table[[name]]$small(1)",
      "one <- table_call(name, args, 1L)",
      "got <- tryCatch(table_call(name, args, 4L), error = function(e) e)",
      "cat(if (inherits(got, 'error')) conditionMessage(got) else table_same(name, got, one),",
      "    '\\n')"
    ), limits = "export OMP_STACKSIZE=100G;")
    info <- paste(c(name, out), collapse = "\n")
    expect_length(out, 2)
    expect_true(identical(out[1], "TRUE") || grepl(team_error, out[1]), info = info)
    expect_identical(out[2], "TRUE", info = info)
  }
})

test_that("every long call stops promptly on Ctrl-C and leaves its routine usable", {
  skip_on_cran()
  # Each large call would run for several seconds; the signal comes after the row's delay and
  # must end it within about one more. The same routine's small call then gives what it gave
  # before. Rows whose large calls are too quick to interrupt say why in the table.
  for (name in interrupted_routines()) {
    row <- routine_table[[name]]
    out <- table_child(c(
      sprintf("name <- %s", deparse(name)),
      "small <- routine_table[[name]]$small(1)",
      "before <- table_call(name, small, 2L)",
      "args <- routine_table[[name]]$large(1)",
      sprintf("r <- interrupt_after(%g, table_call(name, args, 2L))", row$interrupt),
      "cat(r$outcome, r$seconds, table_same(name, table_call(name, small, 2L), before), '\\n')"
    ), limits = if (is.na(row$cap)) "" else address_cap(row$cap))
    info <- paste(c(name, out), collapse = "\n")
    words <- strsplit(out[1], " +")[[1]]
    expect_identical(words[c(1, 3)], c("interrupted", "TRUE"), info = info)
    expect_lt(as.numeric(words[2]), row$interrupt + 2.5, label = name)
    expect_identical(out[2], "TRUE", info = info)
  }
})

test_that("Ctrl-C reaches one long alignment and the writing of copies' rows", {
  # A single pair of 10^6 residues is one item of the search; 10,000 copies make 5 * 10^7 rows
  # after the search, so that child has capped address space.
  long_calls <- list(
    one_long_alignment = list(1.5, paste("replicate(2, paste(sample(table_residues, 1e6, TRUE),",
                                         "collapse = ''))"), 60, "nw", ""),
    copies = list(0.5, "rep('CASSLGQ', 10000)", 1, "levenshtein", address_cap(3000000))
  )
  for (name in names(long_calls)) {
    case <- long_calls[[name]]
    delay <- case[[1]]
    out <- table_child(c(
      sprintf("args <- edge_args(%s, %g, '%s')", case[[2]], case[[3]], case[[4]]),
      "invisible(calculateMotif_cpp('A', 1L, FALSE, 'X', 2L))",
      sprintf("r <- interrupt_after(%g, table_call('fast_edge_list', args, 2L))", delay),
      "cat(r$outcome, r$seconds, '\\n')"
    ), limits = case[[5]])
    words <- strsplit(out[1], " +")[[1]]
    expect_identical(words[1], "interrupted", info = name)
    expect_lt(as.numeric(words[2]), delay + 2.5, label = name)
    expect_identical(out[2], "TRUE", info = name)
  }
})

test_that("a team the system cannot start is an R error before the region", {
  skip_if(sanitizing, "the sanitizers need more address space")
  # Stacks of 100 GB each cannot be reserved on this kind of machine: the first worker fails.
  # The team asked for is 4 threads whatever thread limit the suite runs under.
  out <- run_child(c(
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- vapply(1:2000, function(i) paste(sample(aa, 100, TRUE), collapse = ''), '')",
    "r <- tryCatch({ encodeSequences_cpp(x, 'onehot', aa, NULL, '-', 'none', 0L, 4L); 'ran' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "unset OMP_THREAD_LIMIT; export OMP_STACKSIZE=100G;")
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
  skip_on_cran()
  skip_if(sanitizing, "the sanitizers' allocator keeps freed memory in quarantine")
  # Every row's small call and argument error, and failing calls of the encoder and the edge
  # list beyond the table's, run over and over. Each round leaves R's vector heap 20 MB free
  # (cap_heap()), so that no row's too_big result can be allocated once its native work is
  # done: before, each such motif call left its tables behind, each encoding call its copy of
  # the texts. The address space is capped too, so that a leak fails here instead of taking
  # the machine's memory.
  heavy <- names(Filter(function(row) is.function(row$too_big), routine_table))
  out <- table_child(c(
    "x <- seeded(1, table_sequences(1000, 12))",
    "outcome <- function(call) {",
    "  tryCatch({ table_call(call[[1]], call[[2]], 2L); 'ok' },",
    "           error = function(e) conditionMessage(e))",
    "}",
    "light <- list(",
    "  list('encodeSequences_cpp', list(sequences = x[1:50], mode = 'onehot',",
    "       alphabet = c(table_residues, 'A'), prop_mat = NULL, padding_symbol = '-',",
    "       summary = 'none', max_length = 0L)),",
    "  list('fast_edge_list', edge_args(x[1])),",
    "  list('fast_edge_list', edge_args(rep('CASS', 1e5))))",
    "heavy <- list()",
    "for (name in names(routine_table)) {",
    "  row <- routine_table[[name]]",
    "  light <- c(light, list(list(name, row$small(1))))",
    "  if (is.function(row$bad)) light <- c(light, list(list(name, row$bad(1))))",
    "  if (is.function(row$too_big)) heavy[[name]] <- list(name, row$too_big(1))",
    "}",
    "for (call in light) outcome(call)",
    "rss <- numeric(0)",
    "failures <- lapply(heavy, function(call) character())",
    "grew <- vapply(heavy, function(call) 0, 0) # MB after the first two rounds",
    "for (round in 1:6) {",
    "  cap <- cap_heap()",
    "  for (it in 1:8) for (call in light) outcome(call)",
    "  for (name in names(heavy)) {",
    "    before <- rss_mb()",
    "    failures[[name]][round] <- outcome(heavy[[name]])",
    "    if (round > 2) grew[name] <- grew[name] + rss_mb() - before",
    "  }",
    "  rm(cap)",
    "  invisible(gc())",
    "  rss[round] <- rss_mb()",
    "  if (round > 2 && rss[round] - rss[2] >= 30) break # grown: no need to go on",
    "}",
    "for (name in names(heavy)) {",
    "  seen <- failures[[name]]",
    "  cat(name, all(grepl(routine_table[[name]]$too_big_message, seen)), round(grew[name]),",
    "      seen[1], '\\n')",
    "}",
    "cat(round(rss), '\\n')",
    "cat(length(rss) == 6 && max(rss[3:6]) - rss[2] < 30, '\\n')"
  ), limits = address_cap(6000000), lines = length(heavy) + 3, timeout = 300)
  # Each row's line gives the MB the process grew by in its calls after the first two rounds: a
  # hint only, as once one row leaks, the allocator's heap cannot shrink past the lost blocks
  # and rows called after it seem to grow too.
  info <- paste(out, collapse = "\n")
  expect_identical(sub(" .*", "", out[seq_along(heavy)]), heavy, info = info)
  for (i in seq_along(heavy)) {
    expect_identical(strsplit(out[i], " ")[[1]][2], "TRUE", info = out[i])
  }
  expect_identical(tail(out, 2), c("TRUE", "TRUE"), info = info)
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
