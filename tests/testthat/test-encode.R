# encode_onehot() and encode_properties(): where a sequence sits in the window, the sparse
# matrix against the dense one, names on every output, the cut message, and how prop_mat rows
# are matched.

# The symbol each position of each sequence's one-hot array marks, as one string per sequence.
read_back <- function(array) {
  features <- dimnames(array)$feature
  apply(array, 3, function(m) paste(features[apply(m, 2, which.max)], collapse = ""))
}

# The dense one-hot outputs are integers; the sparse matrix and the routines give doubles.
as_doubles <- function(m) {
  storage.mode(m) <- "double"
  m
}

test_that("sequences sit at the end, the start or the centre of the window", {
  cases <- list( # sequence, length, pad, what the window holds
    list("CAS", 5, "end", "CAS--"),
    list("CAS", 5, "start", "--CAS"),
    list("CAS", 5, "centre", "-CAS-"),
    list("CAS", 6, "centre", "-CAS--"),
    list("CASS", 6, "centre", "-CASS-"),
    list("CASSF", 3, "end", "CAS"),
    list("CASSF", 3, "start", "SSF"),
    list("CASSF", 3, "centre", "ASS"),
    list("CASSFA", 3, "centre", "ASS"),
    list("CASSFA", 4, "centre", "ASSF"),
    list("CAS", 3, "centre", "CAS"),
    list("", 2, "centre", "--"),
    list("CAZ", 4, "start", "-CA-") # Z is not a residue: it marks the padding feature
  )
  for (case in cases) {
    label <- sprintf("%s in %d, pad %s", case[[1]], case[[2]], case[[3]])
    args <- list(case[[1]], alphabet = c("A", "C", "F", "S"), length = case[[2]],
                 pad = case[[3]], nthreads = 1)
    array <- suppressMessages(do.call(encode_onehot, c(args, output = "array")))
    expect_identical(read_back(array), case[[4]], info = label)
    sparse <- suppressMessages(do.call(encode_onehot, c(args, output = "sparse")))
    dense <- suppressMessages(do.call(encode_onehot, args))
    expect_type(dense, "integer")
    expect_identical(as.matrix(sparse), as_doubles(dense), info = label)
    props <- suppressMessages(do.call(encode_properties, c(
      args, list(prop_mat = cbind(v = c(A = 1, C = 2, F = 3, S = 4))))))
    want <- unname(c(A = 1, C = 2, F = 3, S = 4, `-` = 0, Z = 0)[strsplit(case[[4]], "")[[1]]])
    expect_identical(unname(props[1, ]), want, info = label)
  }
})

test_that("the sparse matrix equals the dense one, built in compressed-column form", {
  skip_on_cran()
  skip_if_not_installed("Matrix")
  x <- random_sequences(9000, seed = 11L, p_na = 0, max_length = 14L) # more than one block
  for (pad in c("end", "start", "centre")) {
    dense <- suppressMessages(encode_onehot(x, length = 12, pad = pad, nthreads = 1))
    for (threads in 1:2) {
      sparse <- suppressMessages(encode_onehot(x, length = 12, pad = pad, output = "sparse",
                                               nthreads = threads))
      info <- sprintf("pad %s, %d threads", pad, threads)
      expect_s4_class(sparse, "dgCMatrix")
      expect_true(methods::validObject(sparse), info = info)
      expect_identical(Matrix::nnzero(sparse), length(x) * 12L, info = info)
      expect_identical(as.matrix(sparse), as_doubles(dense), info = info)
    }
  }
  # the end-padded dense matrix is the routine's own, checked against the brute-force encoder
  y <- x[1:50]
  want <- oracle_encode(y, "onehot", oracle_amino_acids, max_length = 12L)$flattened
  expect_identical(as_doubles(unname(suppressMessages(encode_onehot(y, length = 12,
                                                                    nthreads = 2)))), want)
})

test_that("every output is named", {
  x <- data.frame(sequence_id = c("s1", "s2"), junction_aa = c("CA", "CAS"), cdr3 = "GG")
  alphabet <- c("A", "C", "S")
  columns <- paste0(rep(c("p1", "p2", "p3"), each = 4), "_", c(alphabet, "-"))
  both <- encode_onehot(x, alphabet = alphabet, output = "both", nthreads = 1)
  expect_named(both, c("matrix", "array"))
  expect_identical(dimnames(both$matrix), list(c("s1", "s2"), columns))
  expect_identical(dimnames(both$array), list(feature = c(alphabet, "-"),
                                              position = c("p1", "p2", "p3"),
                                              sequence = c("s1", "s2")))
  expect_identical(both$matrix["s1", "p2_A"], 1L)
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sparse <- encode_onehot(x, alphabet = alphabet, output = "sparse", nthreads = 1)
    expect_identical(dimnames(sparse), dimnames(both$matrix))
  }
  named <- encode_onehot(c(a = "CA", b = "C"), alphabet = alphabet, nthreads = 1)
  expect_identical(rownames(named), c("a", "b"))
  expect_null(rownames(encode_onehot(c("CA", "C"), alphabet = alphabet, nthreads = 1)))
  props <- encode_properties(x, prop_mat = atchley_factors[, 1:2], output = "both",
                             nthreads = 1)
  expect_identical(colnames(props$matrix), paste0(rep(c("p1", "p2", "p3"), each = 2), "_",
                                                  c("f1", "f2")))
  expect_identical(dimnames(props$array)$feature, c("f1", "f2"))
  unnamed <- encode_properties("CA", prop_mat = unname(atchley_factors[, 1:2]), nthreads = 1)
  expect_identical(colnames(unnamed), c("p1_f1", "p1_f2", "p2_f1", "p2_f2"))
})

test_that("a message says how many sequences were cut", {
  x <- c("CASSF", "CAS", "CASSLF")
  msg <- function(expr) {
    m <- tryCatch({
      expr
      "none"
    }, message = first_line)
    sub("^\\S+ ", "", m) # without the bullet
  }
  expect_identical(msg(encode_onehot(x, length = 4, nthreads = 1)),
                   "2 sequences longer than `length` = 4 were cut.")
  expect_identical(msg(encode_properties(x, length = 5, pad = "centre", nthreads = 1)),
                   "1 sequence longer than `length` = 5 was cut.")
  expect_identical(msg(encode_onehot(x, length = 6, nthreads = 1)), "none")
  expect_identical(msg(encode_onehot(x, nthreads = 1)), "none")
})

test_that("prop_mat rows are matched by name, or by position without names", {
  x <- c("CASSF", "WYAS", "MC")
  shuffled <- kidera_factors[sample(20), ]
  by_name <- encode_properties(x, shuffled, nthreads = 2)
  expect_identical(by_name, encode_properties(x, kidera_factors, nthreads = 1))
  want <- oracle_encode(x, "property", oracle_amino_acids, kidera_factors)$flattened
  expect_identical(unname(by_name), want)
  # a padding row is accepted and never read
  with_pad <- rbind(kidera_factors, `-` = 99)
  expect_identical(encode_properties(x, with_pad, nthreads = 1), by_name)
  # without row names, row i belongs to alphabet[i]
  alphabet <- c("S", "A", "C")
  plain <- matrix(c(1, 2, 3, 10, 20, 30), 3, dimnames = list(NULL, c("u", "v")))
  got <- encode_properties("CAS", plain, alphabet = alphabet, nthreads = 1)
  expect_identical(unname(got[1, ]), c(3, 30, 2, 20, 1, 10))

  cases <- list(
    list("missing residue", kidera_factors[-3, ], "`prop_mat` has no row for residue \"D\"."),
    list("two missing", kidera_factors[-(1:2), ],
         "`prop_mat` has no row for residues \"A\" and \"C\"."),
    list("unknown residue", rbind(kidera_factors, B = 0),
         "`prop_mat` has row \"B\", not a residue of `alphabet`."),
    list("repeated row", rbind(kidera_factors, A = 0),
         "`prop_mat` has two rows named \"A\"."),
    list("rows by position", unname(kidera_factors[-1, ]),
         "`prop_mat` has 19 rows and no row names, but `alphabet` has 20 residues."),
    list("not numeric", matrix("a", 20, 1), paste(
      "`prop_mat` must be a numeric matrix with at least one column.")),
    list("no column", kidera_factors[, 0],
         "`prop_mat` must be a numeric matrix with at least one column."),
    list("NA value", replace(kidera_factors, 5, NA), "`prop_mat` has NA values.")
  )
  for (case in cases) {
    expect_identical(error_line(encode_properties(x, case[[2]], nthreads = 1)), case[[3]],
                     info = case[[1]])
  }
})

test_that("bad encoding arguments are refused with messages naming them", {
  cases <- list(
    list("NA sequence", list(x = c("CA", NA)), paste(
      "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out.")),
    list("alphabet multi-byte", list(alphabet = c("A", "CA")),
         "`alphabet` must be single-byte characters, such as \"A\"."),
    list("alphabet repeat", list(alphabet = c("A", "C", "A")), "`alphabet` repeats \"A\"."),
    list("padding in alphabet", list(padding = "A"),
         "`padding` \"A\" is a residue of `alphabet`."),
    list("padding empty", list(padding = ""),
         "`padding` must be one single-byte character, such as \"-\"."),
    list("length zero", list(length = 0),
         "`length` must be a positive whole number or `NULL`."),
    list("pad unknown", list(pad = "middle"),
         "`pad` must be one of \"end\", \"start\", or \"centre\", not \"middle\"."),
    list("output unknown", list(output = "dense"), paste(
      "`output` must be one of \"matrix\", \"array\", \"both\", or \"sparse\", not \"dense\"."))
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = c("CAS", "CA")), case[[2]])
    expect_identical(error_line(do.call(encode_onehot, c(args, nthreads = 1))), case[[3]],
                     info = case[[1]])
  }
  expect_identical(error_line(encode_properties("CAS", output = "sparse", nthreads = 1)),
                   "`output` must be one of \"matrix\", \"array\", or \"both\", not \"sparse\".")
})

test_that("the default alphabet is exported and pad takes the American spelling", {
  expect_identical(standard_residues, sort(strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]))
  expect_identical(encode_onehot(c("CASS", "CAF"), pad = "center", nthreads = 1),
                   encode_onehot(c("CASS", "CAF"), pad = "centre", nthreads = 1))
  expect_error(encode_onehot("CASS", pad = "middle", nthreads = 1),
               "`pad` must be one of \"end\", \"start\", or \"centre\", not \"middle\".",
               fixed = TRUE)
})

test_that("the sparse routine checks its alphabet, padding and size itself", {
  sparse <- function(sequences = c("CAS", "CA"), alphabet = c("A", "C", "S"), padding = "-",
                     length = 3L, side = 0L) {
    Quorvel:::sparse_onehot(sequences, alphabet, padding, length, side, 1L)
  }
  cases <- list(
    list("empty alphabet", list(alphabet = character()), "`alphabet` cannot be empty."),
    list("two-byte residue", list(alphabet = c("A", "CA")),
         "`alphabet` must contain single-character strings; element 2 is \"CA\"."),
    list("empty residue", list(alphabet = c("A", "")),
         "`alphabet` must contain single-character strings; element 2 is \"\"."),
    list("repeated residue", list(alphabet = c("A", "C", "A")),
         "`alphabet` repeats \"A\" at elements 1 and 3."),
    list("padding a residue", list(padding = "C"), "`padding` \"C\" is a residue of `alphabet`."),
    list("negative length", list(length = -1L), paste(
      "`length` -1 with 4 features per position and 2 sequences needs more columns or",
      "non-zeros than a sparse matrix can hold.")),
    list("too many columns", list(length = 600000000L), paste(
      "`length` 600000000 with 4 features per position and 2 sequences needs more columns or",
      "non-zeros than a sparse matrix can hold."))
  )
  for (case in cases) {
    expect_error(do.call(sparse, case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  }
  skip_if_not_installed("Matrix")
  # the padding symbol inside a text, an unknown byte and the window outside the text all mark
  # the padding feature, the last of each position: "C-Z" fills columns 1, 7, 11 and 15 (its odd
  # padding at the end), "" columns 3, 7, 11 and 15
  got <- sparse(c("C-Z", ""), length = 4L, side = 2L)
  expect_identical(got@Dim, c(2L, 16L))
  expect_identical(got@p, c(0L, 0L, 1L, 1L, 2L, 2L, 2L, 2L, 4L, 4L, 4L, 4L, 6L, 6L, 6L, 6L, 8L))
  expect_identical(got@i, c(0L, 1L, 0L, 1L, 0L, 1L, 0L, 1L))
  expect_identical(got@x, rep(1, 8))
  empty <- sparse(character(), length = 2L)
  expect_identical(c(empty@Dim, empty@p), c(0L, 8L, integer(9)))
})

test_that("sparse results R cannot allocate leave the process size flat", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "the sanitizers' allocator keeps freed memory")
  skip_if_not_installed("Matrix")
  # R's vector heap is capped a little above what the session holds, so the heavy call's slots
  # cannot be allocated once its texts are copied: before, each such call left its 15 MB copy
  # of the texts behind.
  out <- run_child(c(
    "invisible(loadNamespace('Matrix'))",
    "aa <- strsplit('ACDEFGHIKLMNPQRSTVWY', '')[[1]]",
    "x <- rep('CASSLGQ', 1e6)",
    "heavy <- function() tryCatch({",
    "  Quorvel:::sparse_onehot(x, aa, '-', 100L, 2L, 2L)",
    "  'ok'",
    "}, error = conditionMessage)",
    "refused <- function() try(Quorvel:::sparse_onehot(x, c(aa, 'A'), '-', 9L, 0L, 2L), TRUE)",
    "invisible(mem.maxVSize(ceiling(gc()[2, 4]) + 20))",
    "warm <- replicate(3, heavy())",
    "before <- rss_mb()",
    "failures <- replicate(8, { refused(); heavy() })",
    "cat(failures[1], '\\n')",
    "cat(all(startsWith(c(warm, failures), 'sparse_onehot could not allocate')), '\\n')",
    "cat(round(before), round(rss_mb()), '\\n')",
    "cat(rss_mb() - before < 30, '\\n')"
  ), lines = 5, timeout = 300)
  expect_match(out[1], paste0("^sparse_onehot could not allocate its result \\(100000000 ",
                              "non-zeros in 2100 columns\\): "))
  expect_identical(out[2], "TRUE", info = paste(out, collapse = "\n"))
  expect_identical(out[4:5], c("TRUE", "TRUE"), info = out[3])
})
