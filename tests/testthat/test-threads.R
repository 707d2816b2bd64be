test_that("the default thread count respects the option and the environment's limits", {
  # OpenMP reads its thread limit once, at start: a run under OMP_THREAD_LIMIT = 2 gets 2.
  started_limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "3")))
  expect_identical(withr::with_options(list(Quorvel.threads = 3), quorvel_threads()),
                   min(3L, started_limit, na.rm = TRUE))
  expect_identical(quorvel_threads(1), 1L)
  expect_identical(withr::with_envvar(c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = ""),
                                      quorvel_threads()), 1L)
  expect_lte(withr::with_envvar(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), quorvel_threads()), 2L)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(quorvel_threads(bad), "`nthreads` must be a positive whole number",
                 info = deparse(bad))
  }
})

test_that("threads follow the CPU mask and scheduler limits, and huge counts say what runs", {
  skip_on_os(c("windows", "mac"))
  skip_if(Sys.which("taskset") == "", "taskset is not installed")
  out <- run_child(c(
    "cat(quorvel_threads(), withr::with_envvar(c(SLURM_CPUS_PER_TASK = '1',",
    "    SLURM_JOB_ID = '1'), quorvel_threads()), '\\n')",
    "m <- character(0)",
    "n <- withCallingHandlers(c(quorvel_threads(1e6), quorvel_threads(.Machine$integer.max)),",
    "  message = function(e) { m <<- c(m, conditionMessage(e)); invokeRestart('muffleMessage') })",
    "cat(all(n >= 2 & n <= 1024), length(m), grepl('more than the 2 cores', m[1]), '\\n')",
    "x <- c('CASS', 'CAST', 'CASQ')",
    "cat(identical(sequence_pairs(x, nthreads = 64), sequence_pairs(x, nthreads = 1)), '\\n')"
  ), limits = "unset OMP_THREAD_LIMIT _R_CHECK_LIMIT_CORES_; taskset -c 0,1 env", lines = 4)
  expect_identical(out, c("2 1", "TRUE 1 TRUE", "TRUE", "TRUE"))
})
