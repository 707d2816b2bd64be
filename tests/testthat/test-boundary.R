# Argument conversions at the routine boundary: what arrives, and which message is raised; and
# the harness table (helper-routine-table.R), which must hold every registered routine.

motif <- function(sequences = "CASS", motif_lengths = 2L, masked_variants = FALSE,
                  mask_symbol = "X", nthreads = 1L) {
  calculateMotif_cpp(sequences, motif_lengths, masked_variants, mask_symbol, nthreads)
}

as_table <- function(res) {
  stats::setNames(res$frequency, res$motif)[order(res$motif, res$frequency)]
}

test_that("the three routines are registered in order with their argument counts", {
  calls <- getDLLRegisteredRoutines("Quorvel")$.Call
  expect_equal(names(calls)[1:1], "_Quorvel_calculateMotif_cpp")
  expect_equal(unname(vapply(calls, `[[`, 0L, "numParameters"))[1], 5L)
  expected <- c(`_Quorvel_calculateMotif_cpp` = 5L, `_Quorvel_encodeSequences_cpp` = 8L,
                `_Quorvel_fast_edge_list` = 12L)
  # Routines added for the R functions are registered beside these three, never between them.
  expect_equal(names(calls)[seq_along(expected)], names(expected))
  expect_equal(vapply(calls, `[[`, 0L, "numParameters")[names(expected)], expected)
  expect_error(.Call("_Quorvel_calculateMotif_cpp", "A", 1L, FALSE, "X"))
  expect_error(.Call("calculateMotif_cpp", "A", 1L, FALSE, "X", 1L, PACKAGE = "Quorvel"))
})

test_that("conversion failures carry the interface library's messages and classes", {
  cases <- list(
    list("sequences NULL", list(sequences = NULL), "Not compatible with STRSXP: [type=NULL]."),
    list("sequences list", list(sequences = list("A")), "Not compatible with STRSXP: [type=list]."),
    list("lengths character", list(motif_lengths = "2"),
         "Not compatible with requested type: [type=character; target=integer]."),
    list("masked NULL", list(masked_variants = NULL), "Expecting a single value: [extent=0]."),
    list("masked character", list(masked_variants = "yes"),
         "Not compatible with requested type: [type=character; target=logical]."),
    list("mask two strings", list(mask_symbol = c("X", "Y")),
         "Expecting a single string value: [type=character; extent=2]."),
    list("mask number", list(mask_symbol = 1),
         "Expecting a single string value: [type=double; extent=1]."),
    list("mask factor", list(mask_symbol = factor("X")),
         "Expecting a single string value: [type=integer; extent=1]."),
    list("threads empty", list(nthreads = integer()), "Expecting a single value: [extent=0]."),
    list("threads character", list(nthreads = "2"),
         "Not compatible with requested type: [type=character; target=integer]."),
    # several bad arguments: the first one converted is the one reported
    list("first failure wins", list(sequences = NULL, nthreads = "x"),
         "Not compatible with STRSXP: [type=NULL].")
  )
  for (case in cases) {
    err <- tryCatch(do.call(motif, case[[2]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[3]], info = case[[1]])
    expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"),
                     info = case[[1]])
  }
})

test_that("accepted inputs arrive converted", {
  cases <- list(
    list("integer sequences become text", list(sequences = 1:3, motif_lengths = 1L),
         c(`1` = 1L, `2` = 1L, `3` = 1L)),
    list("factor sequences arrive as labels", list(sequences = factor(c("AB", "AB"))),
         c(AB = 2L)),
    list("double lengths truncate", list(sequences = "CASS", motif_lengths = c(2.7, 3)),
         c(AS = 1L, ASS = 1L, CA = 1L, CAS = 1L, SS = 1L)),
    list("NA mask is the letter N", list(sequences = "AB", masked_variants = TRUE,
                                         mask_symbol = NA_character_),
         c(AB = 1L, AN = 1L, NB = 1L)),
    list("multi-byte mask keeps its first byte", list(sequences = "AB", motif_lengths = 1L,
                                                     masked_variants = TRUE, mask_symbol = "Zé"),
         c(A = 1L, B = 1L, Z = 2L)),
    list("NA masked_variants is true", list(sequences = "AB", motif_lengths = 1L,
                                            masked_variants = NA, mask_symbol = "X"),
         c(A = 1L, B = 1L, X = 2L)),
    list("zero masked_variants is false", list(sequences = "AB", motif_lengths = 1L,
                                               masked_variants = 0),
         c(A = 1L, B = 1L)),
    list("fractional threads truncate", list(sequences = "AA", nthreads = 2.9), c(AA = 1L)),
    list("NA threads count as one", list(sequences = "AA", nthreads = NA), c(AA = 1L))
  )
  for (case in cases) {
    expect_identical(as_table(do.call(motif, case[[2]])), case[[3]], info = case[[1]])
  }
})

test_that("a routine's own check reaches R as an Rcpp::exception condition", {
  calls <- list(
    encoding = quote(encodeSequences_cpp(character(), "onehot", "A", NULL, "-",
                                                   "none", 0L, 1L)),
    edge_list = quote(fast_edge_list("A", 1, NULL, NULL, FALSE, FALSE, "levenshtein",
                                               "none", NULL, -10L, -1L, "star"))
  )
  messages <- c(encoding = "`sequences` is empty.", edge_list = "Need at least 2 sequences.")
  for (name in names(calls)) {
    err <- tryCatch(eval(calls[[name]]), error = identity)
    expect_identical(conditionMessage(err), messages[[name]], info = name)
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"),
                     info = name)
    expect_named(err, c("message", "call", "cppstack"), ignore.order = TRUE)
  }
})

test_that("every registered routine has a row in the harness table, and every row a routine", {
  # The child-process cases, the leak check and the fuzzer reach a routine through its row of
  # helper-routine-table.R only.
  registered <- sub("^_Quorvel_", "", names(getDLLRegisteredRoutines("Quorvel")$.Call))
  expect_identical(setdiff(registered, names(routine_table)), character(),
                   label = "registered routines without a row in helper-routine-table.R")
  expect_identical(setdiff(names(routine_table), registered), character(),
                   label = "rows of helper-routine-table.R that name no registered routine")
})

test_that("every row of the harness table is complete and calls its routine as registered", {
  is_reason <- function(x) is.character(x) && length(x) == 1 && nzchar(x)
  originals <- c("calculateMotif_cpp", "encodeSequences_cpp", "fast_edge_list")
  for (name in names(routine_table)) {
    row <- routine_table[[name]]
    arguments <- names(formals(get(name, envir = asNamespace("Quorvel"))))
    thread_arg <- row$thread_arg
    expect_true(is.na(thread_arg) || thread_arg %in% arguments, info = name)
    expect_true(isTRUE(row$omp_default) || isFALSE(row$omp_default), info = name)
    expect_true(is.function(row$small) && is.function(row$large), info = name)
    expect_true((is.numeric(row$interrupt) && row$interrupt > 0) || is_reason(row$interrupt),
                info = name)
    expect_true(is.na(row$cap) || row$cap > 0, info = name)
    expect_true(is_reason(row$too_big) ||
                  (is.function(row$too_big) && is_reason(row$too_big_message)), info = name)
    expect_true(is_reason(row$bad) || (is.function(row$bad) && !is.null(row$bad_message)),
                info = name)
    expect_true(is.function(row$random) || (is.null(row$random) && name %in% originals),
                info = name)
    small <- row$small(1)
    expect_setequal(as.character(c(names(small), if (!is.na(thread_arg)) thread_arg)),
                    as.character(arguments))
    if (!is.na(thread_arg) || row$omp_default) {
      expect_true(table_same(name, table_call(name, small, 2L), table_call(name, small, 1L)),
                  info = name)
    } else {
      expect_identical(table_call(name, small), table_call(name, small), info = name)
    }
    if (is.function(row$bad)) {
      bad <- row$bad(1)
      want <- if (is.function(row$bad_message)) row$bad_message(bad) else row$bad_message
      expect_identical(tryCatch({ table_call(name, bad, 2L); "no error" },
                                error = conditionMessage), want, info = name)
    }
  }
})
