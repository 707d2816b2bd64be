# Small inputs normally run on R's thread alone; the tests ask for the team they name, so that
# every comparison at 1 and 2 threads really runs 2 threads.
withr::local_options(Quorvel.team_by_work = FALSE, .local_envir = testthat::teardown_env())
