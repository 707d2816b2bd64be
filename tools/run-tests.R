# Runs the test suite against the installed package and ends with a one-line tally.
res <- as.data.frame(testthat::test_dir("tests/testthat", package = "Quorvel",
                                        load_package = "installed",
                                        stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(res$nb) - sum(res$failed) - sum(res$skipped),
            failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
