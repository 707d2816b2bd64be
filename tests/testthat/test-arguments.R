# The checks that several functions share say the same thing in each: one table per check,
# with every function that makes it and the first line of its message.

test_that("a check shared by several functions has one wording", {
  tsv <- withr::local_tempfile(fileext = ".tsv")
  writeLines(c("junction_aa\tv_call", "CASS\tV1", "CAST\tV1"), tsv)
  frame <- data.frame(junction_aa = c("CASS", "CAST"), v_call = "V1", sample = "s1")
  in_header <- function(arg) sprintf("the header of `%s` ('%s')", arg, tsv)
  not_sequences <- function(what, type) {
    kinds <- if (grepl("$", what, fixed = TRUE)) "a character vector or a factor"
             else "a character vector, a factor or a data frame"
    sprintf("`%s` must be %s of sequences, not %s.", what, kinds, type)
  }
  checks <- list(
    "an NA sequence" = list(
      list(quote(sequence_pairs(c("CASS", NA), nthreads = 1)), paste(
        "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out.")),
      list(quote(motif_counts(c("CASS", NA), nthreads = 1)), paste(
        "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out.")),
      list(quote(encode_onehot(c("CASS", NA), nthreads = 1)), paste(
        "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out.")),
      list(quote(encode_properties(data.frame(cdr3 = c("CASS", NA)), nthreads = 1)), paste(
        "`x$cdr3` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences",
        "out."))
    ),
    "sequences of another type" = list(
      list(quote(sequence_pairs(1:2, nthreads = 1)), not_sequences("x", "an integer vector")),
      list(quote(motif_counts(list("CASS"), nthreads = 1)), not_sequences("x", "a list")),
      list(quote(encode_onehot(TRUE, nthreads = 1)), not_sequences("x", "`TRUE`")),
      list(quote(sequence_clusters(data.frame(junction_aa = 1:2), nthreads = 1)),
           not_sequences("x$junction_aa", "an integer vector")),
      list(quote(motif_counts(data.frame(junction_aa = 1:2), nthreads = 1)),
           not_sequences("x$junction_aa", "an integer vector"))
    ),
    "one column name" = list(
      list(quote(sequence_pairs(frame, sequence_column = NA)),
           "`sequence_column` must be one column name."),
      list(quote(repertoire_overlap(frame, sequence_column = c("a", "b"), nthreads = 1)),
           "`sequence_column` must be one column name."),
      list(quote(repertoire_overlap(frame, sample_column = 1, nthreads = 1)),
           "`sample_column` must be one column name."),
      list(quote(repertoire_overlap(frame, count_column = "", nthreads = 1)),
           "`count_column` must be `NULL` or one column name."),
      list(quote(read_sequences(tsv, column = 2)), "`column` must be one column name.")
    ),
    "a column that is not there" = list(
      list(quote(sequence_pairs(frame, sequence_column = "cdr3", nthreads = 1)),
           "Column `cdr3` named in `sequence_column` not found in `x`."),
      list(quote(sequence_clusters(frame, by = "j_call", nthreads = 1)),
           "Column `j_call` named in `by` not found in `x`."),
      list(quote(motif_counts(frame, by = "j_call", nthreads = 1)),
           "Column `j_call` named in `by` not found in `x`."),
      list(quote(repertoire_overlap(frame, sample_column = "donor", nthreads = 1)),
           "Column `donor` named in `sample_column` not found in `x`."),
      list(quote(repertoire_overlap(frame, count_column = "n", nthreads = 1)),
           "Column `n` named in `count_column` not found in `x`."),
      list(quote(repertoire_overlap(list(s1 = frame), by = "j_call", nthreads = 1)),
           "Column `j_call` named in `by` not found in sample \"s1\" of `x`."),
      list(quote(sequence_clusters(file = tsv, by = "j_call", nthreads = 1)),
           paste0("Column `j_call` named in `by` not found in ", in_header("file"), ".")),
      list(quote(sequence_pairs(file = tsv, y_file = tsv, sequence_column = "cdr3")), paste0(
        "Column `cdr3` named in `sequence_column` not found in ", in_header("file"), ".")),
      list(quote(read_sequences(tsv, labels = "j_call")),
           paste0("Column `j_call` named in `labels` not found in ", in_header("file"), "."))
    ),
    "a file that is not there" = list(
      list(quote(sequence_pairs(file = "none.tsv")),
           "`file` is 'none.tsv', which is not an existing file."),
      list(quote(sequence_pairs(file = tsv, y_file = "none.tsv")),
           "`y_file` is 'none.tsv', which is not an existing file."),
      list(quote(read_sequences("none.tsv")),
           "`file` is 'none.tsv', which is not an existing file."),
      list(quote(read_sequences(c(tsv, tsv))), "`file` must be a single path."),
      list(quote(sequence_pairs(file = 1)), "`file` must be a single path.")
    ),
    "a flag" = list(
      list(quote(sequence_pairs("CASS", columns = "yes")), "`columns` must be `TRUE` or `FALSE`."),
      list(quote(motif_counts("CASS", masked = NA)), "`masked` must be `TRUE` or `FALSE`.")
    ),
    "one single-byte symbol" = list(
      list(quote(motif_counts("CASS", mask = "")),
           "`mask` must be one single-byte character, such as \"X\"."),
      list(quote(encode_onehot("CASS", padding = c("-", "."))),
           "`padding` must be one single-byte character, such as \"-\".")
    ),
    "an option string" = list(
      list(quote(sequence_pairs("CASS", link = "chain")),
           "`link` must be one of \"all\" or \"star\", not \"chain\"."),
      list(quote(repertoire_overlap(frame, na = 1, nthreads = 1)),
           "`na` must be one of \"error\" or \"drop\", not 1."),
      list(quote(encode_onehot("CASS", pad = "left")),
           "`pad` must be one of \"end\", \"start\", or \"centre\", not \"left\"."),
      list(quote(encode_properties("CASS", output = c("matrix", "array"))), paste(
        "`output` must be one of \"matrix\", \"array\", or \"both\", not c(\"matrix\",",
        "\"array\")."))
    )
  )
  for (check in names(checks)) for (case in checks[[check]]) {
    expect_identical(error_line(eval(case[[1]])), case[[2]],
                     info = paste(check, deparse(case[[1]])))
  }
})

test_that("every function finds the column of sequences by the same names", {
  frames <- list(junction_aa = data.frame(junction_aa = c("CASS", "CAST"), cdr3 = "CQQQ"),
                 cdr3_aa = data.frame(v = "V1", cdr3_aa = c("CASS", "CAST")),
                 cdr3 = data.frame(cdr3 = c("CASS", "CAST")))
  for (name in names(frames)) {
    x <- frames[[name]]
    expect_identical(sequence_pairs(x, nthreads = 1)$to, 2L, info = name)
    expect_identical(sequence_clusters(x, nthreads = 1)$cluster, c(1L, 1L), info = name)
    expect_identical(nrow(motif_counts(x, k = 4, nthreads = 1)), 2L, info = name)
    expect_identical(nrow(encode_onehot(x, nthreads = 1)), 2L, info = name)
  }
  none <- data.frame(seq = "CASS", v_call = "V1")
  for (call in list(quote(sequence_pairs(none, nthreads = 1)),
                    quote(motif_counts(none, nthreads = 1)),
                    quote(encode_properties(none, nthreads = 1)))) {
    err <- tryCatch(eval(call), error = identity)
    expect_identical(strsplit(cli::ansi_strip(conditionMessage(err)), "\n")[[1]], c(
      "`x` has no column of sequences: none of junction_aa, cdr3_aa or cdr3.",
      "i Its columns are \"seq\" and \"v_call\".",
      "i Name the column of sequences with `sequence_column`."), info = deparse(call))
  }
  expect_identical(nrow(sequence_pairs(none, sequence_column = "seq", nthreads = 1)), 0L)
})
