# Ctrl-C during a long call: a child R process starts the call, receives SIGINT about a second
# later, must catch R's interrupt promptly and then run a small call correctly.

interrupt_child <- function(long_call) {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Quorvel))",
    "aa <- 'ACDEFGHIKLMNPQRSTVWY'",
    "invisible(Quorvel:::calculateMotif_cpp('A', 1L, FALSE, 'X', 2L))",
    "system(sprintf('sleep 1.5 && kill -INT %d', Sys.getpid()), wait = FALSE)",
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
  long_calls <- c(
    motif = "Quorvel:::calculateMotif_cpp(rep(strrep(aa, 5000), 600), rep(6L, 40), TRUE, 'X', 2L)"
  )
  for (name in names(long_calls)) {
    res <- interrupt_child(long_calls[[name]])
    expect_identical(res$outcome, "interrupted", info = name)
    # the signal comes after 1.5 s; the call must give way within about a second of it
    expect_lt(res$seconds, 4, label = name)
    expect_identical(res$small_ok, "TRUE", info = name)
  }
})
