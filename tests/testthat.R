# R CMD check runs the blocks that take seconds; those that take minutes on two cores (the
# brute-force oracles over random sets, the child processes) skip_on_cran() here and run in
# `make test` and `make sanitize` (tools/run-tests.R).
library(testthat)
library(Quorvel)

test_check("Quorvel")
