# Runs the test suite against the installed package and ends with a one-line tally. Every
# block runs, the long ones too (brute-force oracles over random sets, child processes), which
# skip_on_cran() leaves out of R CMD check's run of the same tests.
# QUORVEL_TEST_EXCLUDE, a regular expression, leaves out the files whose names (without
# "test-" and ".R") it matches.
Sys.setenv(NOT_CRAN = "true")
exclude <- Sys.getenv("QUORVEL_TEST_EXCLUDE")
res <- as.data.frame(testthat::test_dir("tests/testthat", package = "Quorvel",
                                        load_package = "installed",
                                        filter = if (nzchar(exclude)) exclude,
                                        invert = nzchar(exclude),
                                        stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(res$nb) - sum(res$failed) - sum(res$skipped),
            failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
