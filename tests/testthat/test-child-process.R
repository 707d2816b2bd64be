# Calls that end early, run in a child R process: Ctrl-C during a long call (the child receives
# SIGINT, must catch R's interrupt promptly and then run a small call correctly), and running
# out of memory inside a parallel region.

# Runs `body` in a fresh Rscript that has Quorvel attached, under `limits` (shell commands such
# as ulimit), and returns the last two lines it printed, trimmed.
run_child <- function(body, limits = "") {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Quorvel))", "set.seed(1)", body,
               "small <- calculateMotif_cpp('CASS', 2L, FALSE, 'X', 2L)",
               "cat(identical(small$frequency, c(1L, 1L, 1L)), '\\n')"), script)
  command <- sprintf("%s R_LIBS=%s %s --vanilla %s", limits,
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                                  stderr = TRUE, timeout = 120))
  trimws(tail(out, 2))
}

test_that("long calls stop promptly on Ctrl-C and leave the session usable", {
  # Each call would run for several seconds; the signal comes after `delay` seconds and must end
  # it within about one more. The encoding one would write 2 GB, so its child gets 3 GB of
  # address space and a regression fails there instead of taking the machine's memory (the
  # sanitizers reserve far more address space, so they run it without the cap).
  cap <- if (nzchar(Sys.getenv("QUORVEL_SANITIZE"))) "" else "ulimit -v 3000000;"
  long_calls <- list(
    motif = list(1.5, paste("calculateMotif_cpp(rep(strrep(aa, 5000), 600),",
                            "rep(6L, 40), TRUE, 'X', 2L)"), ""),
    encoding = list(0.5, paste("encodeSequences_cpp(rep(strrep(aa, 2), 1.5e4),",
                               "'onehot', strsplit(aa, '')[[1]], NULL, '-', 'none', 400L, 1L)"),
                    cap),
    edge_list = list(1.5, paste("fast_edge_list(vapply(1:30000, function(i) paste(sample(",
                                "strsplit(aa, '')[[1]], 15, TRUE), collapse = ''), ''), 60,",
                                "NULL, NULL, FALSE, FALSE, 'nw', 'none', NULL, -10L, -1L, 'all')"),
                     "")
  )
  for (name in names(long_calls)) {
    delay <- long_calls[[name]][[1]]
    out <- run_child(c(
      "aa <- 'ACDEFGHIKLMNPQRSTVWY'",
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

test_that("running out of memory inside a region is an R error, and the session goes on", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizers need more address space")
  # 200,000 random 30-mers give about 24 million distinct masked 7-mers per thread: far more
  # table than the 1.2 GB of address space the child gets.
  out <- run_child(c(
    "x <- vapply(1:200000, function(i) paste(sample(LETTERS, 30, TRUE), collapse = ''), '')",
    "r <- tryCatch({ calculateMotif_cpp(x, 7L, TRUE, 'X', 2L); 'finished' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')"
  ), limits = "ulimit -v 1200000;")
  expect_identical(out, c("std::bad_alloc", "TRUE"))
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
