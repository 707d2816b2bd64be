# The shipped residue tables against values of their publications.

test_that("the tables have their dimensions, residue order and published values", {
  residues <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  expect_identical(dimnames(atchley_factors), list(residues, paste0("f", 1:5)))
  expect_identical(dimnames(kidera_factors), list(residues, paste0("KF", 1:10)))
  blosum_order <- strsplit("ARNDCQEGHILKMFPSTWYVBJZX*", "")[[1]]
  expect_identical(dimnames(BLOSUM62), list(blosum_order, blosum_order))
  expect_true(isSymmetric(BLOSUM62))
  spots <- list( # table, row, column, value
    list(atchley_factors, "A", "f1", -0.591), list(atchley_factors, "S", "f3", -4.760),
    list(atchley_factors, "D", "f5", -3.242), list(atchley_factors, "R", "f5", 2.897),
    list(atchley_factors, "Y", "f3", 3.097), list(atchley_factors, "W", "f4", -2.128),
    list(kidera_factors, "A", "KF1", -1.56), list(kidera_factors, "A", "KF10", -0.48),
    list(kidera_factors, "G", "KF8", 2.36), list(kidera_factors, "C", "KF6", 2.41),
    list(kidera_factors, "W", "KF2", 2.10), list(kidera_factors, "Y", "KF1", 1.38),
    list(BLOSUM62, "W", "W", 11L), list(BLOSUM62, "C", "C", 9L), list(BLOSUM62, "A", "A", 4L),
    list(BLOSUM62, "W", "C", -2L), list(BLOSUM62, "E", "D", 2L), list(BLOSUM62, "I", "L", 2L),
    list(BLOSUM62, "*", "A", -4L)
  )
  for (s in spots) {
    expect_identical(s[[1]][s[[2]], s[[3]]], s[[4]], info = paste(s[[2]], s[[3]]))
  }
  # Kidera factors are standardised over the twenty residues (two decimals published)
  expect_lt(max(abs(colMeans(kidera_factors))), 0.01)
  expect_lt(max(abs(apply(kidera_factors, 2, stats::var) * 19 / 20 - 1)), 0.01)
  skip_if_not_installed("Biostrings")
  env <- new.env()
  utils::data("BLOSUM62", package = "Biostrings", envir = env)
  expect_identical(BLOSUM62, env$BLOSUM62)
})
