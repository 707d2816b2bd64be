enc <- function(...) {
  args <- list(sequences = "AC", mode = "onehot", alphabet = c("A", "C", "D"),
               prop_mat = NULL, padding_symbol = "-", summary = "", max_length = 0L,
               nthreads = 1L)
  do.call(encodeSequences_cpp, utils::modifyList(args, list(...), keep.null = TRUE))
}

test_that("invalid arguments fail in order with their messages", {
  m3 <- matrix(1, 3, 1)
  e_acute <- rawToChar(as.raw(c(0xc3, 0xa9))) # bytes, so the check holds in any locale
  cases <- list(
    list("empty sequences beat a bad mode", list(sequences = character(0), mode = "x"),
         "`sequences` is empty."),
    list("bad mode beats an empty alphabet", list(mode = "one-hot", alphabet = character(0)),
         "`mode` must be either \"onehot\" or \"property\"."),
    list("leading blank in mode", list(mode = " onehot"),
         "`mode` must be either \"onehot\" or \"property\"."),
    list("empty mode", list(mode = ""),
         "`mode` must be either \"onehot\" or \"property\"."),
    list("empty alphabet beats a missing prop_mat",
         list(mode = "property", alphabet = character(0)), "`alphabet` cannot be empty."),
    list("two-byte residue", list(alphabet = c("A", "C", "AB", "")),
         "`alphabet` must contain single-character strings; element 3 is \"AB\"."),
    list("empty residue", list(alphabet = c("A", "", "C")),
         "`alphabet` must contain single-character strings; element 2 is \"\"."),
    list("missing residue", list(alphabet = c("A", NA)),
         "`alphabet` must contain single-character strings; element 2 is \"NA\"."),
    list("multi-byte residue", list(alphabet = c("A", e_acute)),
         paste0("`alphabet` must contain single-character strings; element 2 is \"",
                e_acute, "\".")),
    list("every residue is checked before repeats", list(alphabet = c("A", "C", "A", "CD")),
         "`alphabet` must contain single-character strings; element 4 is \"CD\"."),
    list("repeat reported at its first two places", list(alphabet = c("A", "C", "C", "A", "C")),
         "`alphabet` repeats \"C\" at elements 2 and 3."),
    list("repeat beats a missing prop_mat",
         list(mode = "property", alphabet = c("A", "C", "A")),
         "`alphabet` repeats \"A\" at elements 1 and 3."),
    list("missing prop_mat", list(mode = "property"),
         "`prop_mat` is required when mode == \"property\"."),
    list("character prop_mat", list(mode = "property", prop_mat = "x"),
         "Not compatible with requested type: [type=character; target=double]."),
    list("list prop_mat", list(mode = "property", prop_mat = list(1)),
         "Not compatible with requested type: [type=list; target=double]."),
    list("vector prop_mat", list(mode = "property", prop_mat = 1:3), "Not a matrix."),
    list("too few rows", list(mode = "property", prop_mat = matrix(1, 2, 1)),
         "`prop_mat` rows (2) must match `alphabet` length (3)."),
    list("too many rows", list(mode = "property", prop_mat = matrix(1, 5, 1)),
         "`prop_mat` rows (5) must match `alphabet` length (3)."),
    list("padding row refused when the padding is a residue",
         list(mode = "property", padding_symbol = "C", prop_mat = matrix(1, 4, 1)),
         "`prop_mat` rows (4) must match `alphabet` length (3)."),
    list("rows are checked before columns", list(mode = "property", prop_mat = matrix(0, 0, 0)),
         "`prop_mat` rows (0) must match `alphabet` length (3)."),
    list("no column", list(mode = "property", prop_mat = m3[, 0, drop = FALSE]),
         "`prop_mat` has zero columns."),
    list("row too wide for a matrix",
         list(alphabet = "A", max_length = 1073741824L),
         paste0("`max_length` 1073741824 with 2 features per position exceeds the ",
                "2147483647 columns an R matrix can hold.")),
    list("cube too long for a vector",
         list(sequences = rep("", 2^21 + 2), alphabet = "A", max_length = 1073741823L),
         paste0("`max_length` 1073741823 with 2 features per position and 2097154 sequences ",
                "exceeds the 4503599627370496 elements an R vector can hold."))
  )
  for (case in cases) {
    expect_error(do.call(enc, case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  }
})

test_that("accepted argument forms", {
  cases <- list(
    list("mode in capitals", list(mode = "ONEHOT")),
    list("mode in mixed case", list(mode = "Property", prop_mat = matrix(1, 3, 1))),
    list("one-hot ignores a character prop_mat", list(prop_mat = "x")),
    list("one-hot ignores a vector prop_mat", list(prop_mat = 1:3)),
    list("one-hot ignores an empty matrix", list(prop_mat = matrix(0, 0, 0))),
    list("A rows", list(mode = "property", prop_mat = matrix(1, 3, 2))),
    list("S rows", list(mode = "property", prop_mat = matrix(1, 4, 2))),
    list("A rows with the padding a residue",
         list(mode = "property", padding_symbol = "C", prop_mat = matrix(1, 3, 2))),
    list("integer prop_mat", list(mode = "property", prop_mat = matrix(1:3, 3))),
    list("logical prop_mat", list(mode = "property", prop_mat = matrix(TRUE, 3)))
  )
  for (case in cases) {
    expect_type(do.call(enc, case[[2]]), "list")
  }
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  for (rows in c(20, 21)) {
    r <- enc(mode = "property", alphabet = aa, prop_mat = matrix(1, rows, 5))
    expect_equal(dim(r$cube), c(5L, 2L, 1L), info = paste(rows, "rows"))
  }
  expect_equal(dim(enc(mode = "property", prop_mat = matrix(1:3, 3))$cube), c(1L, 2L, 1L))
})

test_that("one-hot example: cube, flattened matrix and list", {
  alphabet <- c("A", "C", "D")
  r <- enc(sequences = c("CA", "D"), alphabet = alphabet)
  expect_named(r, c("cube", "flattened", "sequence.dictionary", "padding.symbol", "threads"))
  expect_equal(dim(r$cube), c(4L, 2L, 2L))
  cube <- array(0, c(4, 2, 2))
  cube[rbind(c(1, 0, 0), c(0, 1, 0), c(2, 0, 1), c(3, 1, 1)) + 1] <- 1
  expect_identical(r$cube, cube)
  flat <- matrix(0, 2, 8)
  flat[1, c(2, 5)] <- 1
  flat[2, c(3, 8)] <- 1
  expect_identical(r$flattened, flat)
  expect_identical(r$sequence.dictionary, alphabet)
  expect_identical(r$padding.symbol, "-")
  expect_identical(r$threads, 1L)
})

test_that("property example: values, truncation, unknown bytes and the mean divisor", {
  for (rows in 2:3) {
    r <- enc(sequences = c("AC", "AXC"), mode = "property", alphabet = c("A", "C"),
             prop_mat = matrix(c(2, 4, 99)[seq_len(rows)], rows), summary = "mean",
             max_length = 2L)
    info <- paste(rows, "rows")
    expect_named(r, c("cube", "flattened", "summary", "sequence.dictionary",
                      "padding.symbol", "threads"), info = info)
    expect_identical(r$cube, array(c(2, 4, 2, 0), c(1, 2, 2)), info = info)
    expect_identical(r$flattened, matrix(c(2, 2, 4, 0), 2), info = info)
    expect_equal(r$summary, matrix(c(3, 2 / 3), 2), info = info)
  }
  r <- enc(sequences = c("AAXA-c", "", "A"), mode = "property", alphabet = c("A", "C"),
           prop_mat = matrix(c(2, 4, 1, 3), 2), summary = "mean", max_length = 3L)
  expect_equal(r$summary, rbind(c(4, 2) / 6, c(0, 0), c(2, 1)),
               info = "the divisor is the whole byte length; an empty text keeps zeros")
  expect_identical(r$cube[, , 2], matrix(0, 2, 3))
})

test_that("padding, unknown bytes and a padding symbol among the residues", {
  onehot_feature <- function(r) apply(r$cube, c(2, 3), function(v) which(v == 1) - 1L)
  cases <- list(
    list("unknown byte marks padding", list(sequences = "CX"), c(1, 3)),
    list("lower case is unknown", list(sequences = c("ca")), c(3, 3)),
    list("padding symbol inside a text", list(sequences = "-D", max_length = 3L), c(3, 2, 3)),
    list("truncation", list(sequences = "DCAAC", max_length = 2L), c(2, 1)),
    list("padding a residue: residue, unknown and padding share its feature",
         list(sequences = "AXC", padding_symbol = "C", max_length = 4L), c(0, 1, 1, 1)),
    list("padding byte 0", list(sequences = "A", padding_symbol = "", max_length = 2L),
         c(0, 3)),
    list("NA reads as N then A", list(sequences = NA_character_, alphabet = c("A", "N")),
         c(1, 0)),
    list("multi-byte character: one position per byte",
         list(sequences = "A\u00e9", alphabet = c("A", rawToChar(as.raw(0xc3)))), c(0, 1, 2))
  )
  for (case in cases) {
    r <- do.call(enc, case[[2]])
    expect_equal(colSums(r$cube), rep(1, length(case[[3]])), ignore_attr = TRUE,
                 info = case[[1]])
    expect_equal(as.vector(onehot_feature(r)), case[[3]], info = case[[1]])
  }
  expect_identical(enc(padding_symbol = "")$padding.symbol, "")
  expect_equal(dim(enc(padding_symbol = "C")$cube), c(3L, 2L, 1L))

  r <- enc(sequences = c("AXCD", "-"), mode = "property", padding_symbol = "C",
           prop_mat = matrix(c(1, 2, 4), 3), summary = "mean", max_length = 5L)
  expect_identical(r$cube, array(c(1, 0, 0, 4, 0, 0, 0, 0, 0, 0), c(1, 5, 2)),
                   info = "padding residue, unknown bytes and padding encode as zeros")
  expect_equal(r$summary, matrix(c(5 / 4, 0), 2))
})

test_that("summary only for property mode with exactly \"mean\"", {
  cases <- list(
    list("one-hot with mean", list(summary = "mean"), FALSE),
    list("capital M", list(mode = "property", prop_mat = matrix(1, 3), summary = "Mean"), FALSE),
    list("other text", list(mode = "property", prop_mat = matrix(1, 3), summary = "sum"), FALSE),
    list("mean", list(mode = "property", prop_mat = matrix(1, 3), summary = "mean"), TRUE)
  )
  for (case in cases) {
    expect_identical("summary" %in% names(do.call(enc, case[[2]])), case[[3]], info = case[[1]])
  }
})

test_that("encoded length of zero gives empty outputs of the right shape", {
  r <- enc(sequences = c("", "", ""), max_length = -5L)
  expect_identical(dim(r$cube), c(4L, 0L, 3L))
  expect_identical(dim(r$flattened), c(3L, 0L))
  r <- enc(sequences = c("", ""), mode = "property", prop_mat = matrix(1, 3, 2),
           summary = "mean")
  expect_identical(dim(r$cube), c(2L, 0L, 2L))
  expect_identical(dim(r$flattened), c(2L, 0L))
  expect_identical(r$summary, matrix(0, 2, 2))
  expect_identical(dim(enc(sequences = c("AC", NA, "ACDAC"))$cube), c(4L, 5L, 3L))
})

test_that("thread count is reported and does not change the result", {
  expect_identical(enc(nthreads = 0L)$threads, 1L)
  expect_identical(enc(nthreads = NA_integer_)$threads, 1L)
  set.seed(7)
  letters_used <- c(strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]], "X", "-", "a")
  seqs <- vapply(sample(0:14, 301, replace = TRUE), function(n)
    paste(sample(letters_used, n, replace = TRUE), collapse = ""), "")
  aa <- letters_used[1:20]
  pm <- matrix(rnorm(21 * 3), 21)
  for (mode in c("onehot", "property")) {
    one <- enc(sequences = seqs, mode = mode, alphabet = aa, prop_mat = pm, summary = "mean",
               max_length = 12L, nthreads = 1L)
    two <- enc(sequences = seqs, mode = mode, alphabet = aa, prop_mat = pm, summary = "mean",
               max_length = 12L, nthreads = 2L)
    expect_identical(two$threads, 2L, info = mode)
    one$threads <- two$threads <- NULL
    expect_identical(one, two, info = mode)
    nf <- dim(one$cube)[1]
    expect_identical(one$flattened, t(matrix(one$cube, nf * 12, length(seqs))), info = mode)
  }
})

test_that("the encoding oracle reproduces hand-checked encodings", {
  onehot <- oracle_encode(c("CA", "D"), "onehot", c("A", "C", "D"), NULL, "-")
  expect_identical(which(onehot$cube == 1), c(2L, 5L, 11L, 16L))
  property <- oracle_encode(c("AC", "AXC"), "property", c("A", "C"), matrix(c(2, 4), 2), "-",
                            "mean", 2L)
  expect_equal(property$summary, matrix(c(3, 2 / 3), 2))
})

test_that("encodeSequences_cpp equals the oracle on random inputs at 1 and 2 threads", {
  withr::local_seed(31)
  for (index in 1:80) {
    args <- random_encode_args()
    want <- do.call(oracle_encode, args)
    for (threads in 1:2) {
      got <- call_routine("encodeSequences_cpp", args, threads)
      expect_null(encode_difference(got, want, threads),
                  label = sprintf("case %d (%s mode), %d thread(s)", index, args$mode, threads))
    }
  }
})
