# Residues outside the alphabet: one rule in every function that reads sequences.

test_that("sequences with residues outside the alphabet are counted, shown, or refused", {
  x <- c("CASS", "cass", "CA*S", "CASQ", "CA\u00e9S")
  calls <- list(
    pairs = function(unknown) sequence_pairs(x, unknown = unknown, nthreads = 1),
    clusters = function(unknown) sequence_clusters(x, unknown = unknown, nthreads = 1),
    alignment = function(unknown) sequence_pairs(x, metric = "nw", max_distance = 5,
                                                 unknown = unknown, nthreads = 1),
    onehot = function(unknown) encode_onehot(x, unknown = unknown, nthreads = 1),
    properties = function(unknown) encode_properties(x, unknown = unknown, nthreads = 1),
    motifs = function(unknown) motif_counts(x, k = 2, unknown = unknown, nthreads = 1)
  )
  effects <- c(pairs = "they are compared byte for byte",
               clusters = "they are compared byte for byte",
               alignment = "they score -4 against any residue",
               onehot = "they are encoded as padding",
               properties = "they are encoded as padding, with zero properties",
               motifs = "their motifs are counted as written")
  lines <- function(condition) strsplit(cli::ansi_strip(conditionMessage(condition)), "\n")[[1]]
  for (name in names(calls)) {
    shown <- tryCatch(calls[[name]]("message"), message = identity)
    expect_identical(lines(shown), c(
      paste0("3 sequences of `x` hold residues outside the alphabet; ", effects[[name]], "."),
      "i First ones: \"cass\", \"CA*S\", and \"CA\u00e9S\" (positions 2, 3, and 5).",
      "i 1 of them holds lowercase letters: `toupper()` them if they are residues.",
      "i `unknown = \"error\"` stops here instead, `unknown = \"ignore\"` is silent."
    ), info = name)
    expect_s3_class(shown, "quorvel_unknown_residues")
    refused <- tryCatch(calls[[name]]("error"), error = identity)
    expect_identical(lines(refused)[1], lines(shown)[1], info = name)
    expect_length(lines(refused), 3)
    expect_silent(calls[[name]]("ignore"))
    expect_error(calls[[name]]("loud"), "`unknown` must be one of", fixed = TRUE, info = name)
  }
  expect_silent(sequence_pairs(c("CASS", "CAXS"), nthreads = 1))
  expect_silent(encode_onehot("CA-S", nthreads = 1))
})
