# Calls that end early, run in a child R process: Ctrl-C during a long call (the child receives
# SIGINT, must catch R's interrupt promptly and then run a small call correctly), and running
# out of memory inside a parallel region.

interrupt_child <- function(long_call, delay) {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Quorvel))",
    "set.seed(1)",
    "aa <- 'ACDEFGHIKLMNPQRSTVWY'",
    "invisible(Quorvel:::calculateMotif_cpp('A', 1L, FALSE, 'X', 2L))",
    sprintf("system(sprintf('sleep %g && kill -INT %%d', Sys.getpid()), wait = FALSE)", delay),
    "started <- Sys.time()",
    sprintf("outcome <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
            long_call),
    "cat(outcome, as.numeric(difftime(Sys.time(), started, units = 'secs')), '\\n')",
    "small <- Quorvel:::calculateMotif_cpp('CASS', 2L, FALSE, 'X', 2L)",
    "cat(identical(small$frequency, c(1L, 1L, 1L)), '\\n')"
  ), script)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE, env = env, timeout = 120))
  words <- strsplit(trimws(out[length(out) - 1]), " +")[[1]]
  list(outcome = words[1], seconds = as.numeric(words[2]), small_ok = trimws(out[length(out)]))
}

test_that("long calls stop promptly on Ctrl-C and leave the session usable", {
  # Each call would run for many seconds (the encoding one writes 6 GB, which bounds how long
  # it can take); the signal comes after `delay` seconds and must end it within about one more.
  long_calls <- list(
    motif = list(1.5, paste("Quorvel:::calculateMotif_cpp(rep(strrep(aa, 5000), 600),",
                            "rep(6L, 40), TRUE, 'X', 2L)")),
    encoding = list(0.5, paste("Quorvel:::encodeSequences_cpp(rep(strrep(aa, 2), 4.5e4),",
                               "'onehot', strsplit(aa, '')[[1]], NULL, '-', 'none', 400L, 1L)")),
    edge_list = list(1.5, paste("fast_edge_list(vapply(1:30000, function(i) paste(sample(",
                                "strsplit(aa, '')[[1]], 15, TRUE), collapse = ''), ''), 60,",
                                "NULL, NULL, FALSE, FALSE, 'nw', 'none', NULL, -10L, -1L, 'all')"))
  )
  for (name in names(long_calls)) {
    res <- interrupt_child(long_calls[[name]][[2]], long_calls[[name]][[1]])
    expect_identical(res$outcome, "interrupted", info = name)
    expect_lt(res$seconds, long_calls[[name]][[1]] + 2.5, label = name)
    expect_identical(res$small_ok, "TRUE", info = name)
  }
})

test_that("running out of memory inside a region is an R error, and the session goes on", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizers need more address space")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  # 200,000 random 30-mers give about 24 million distinct masked 7-mers per thread: far more
  # table than the 1.2 GB of address space the child gets.
  writeLines(c(
    "suppressPackageStartupMessages(library(Quorvel))",
    "set.seed(1)",
    "x <- vapply(1:200000, function(i) paste(sample(LETTERS, 30, TRUE), collapse = ''), '')",
    "r <- tryCatch({ calculateMotif_cpp(x, 7L, TRUE, 'X', 2L); 'finished' },",
    "              error = function(e) conditionMessage(e))",
    "cat(r, '\\n')",
    "cat(identical(calculateMotif_cpp('CASS', 2L, FALSE, 'X', 2L)$frequency, c(1L, 1L, 1L)), '\\n')"
  ), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  libs <- shQuote(paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v 1200000; R_LIBS=%s %s --vanilla %s", libs, rscript, shQuote(script)))),
    stdout = TRUE, stderr = TRUE, timeout = 120))
  expect_identical(trimws(tail(out, 2)), c("std::bad_alloc", "TRUE"))
})
