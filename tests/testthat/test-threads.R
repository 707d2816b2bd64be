test_that("the default thread count respects the option and the environment's limits", {
  expect_identical(withr::with_options(list(Quorvel.threads = 3), quorvel_threads()), 3L)
  expect_identical(quorvel_threads(5), 5L)
  expect_identical(withr::with_envvar(c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = ""),
                                      quorvel_threads()), 1L)
  expect_lte(withr::with_envvar(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), quorvel_threads()), 2L)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(quorvel_threads(bad), "`nthreads` must be a positive whole number",
                 info = deparse(bad))
  }
})
