# count_motifs(): the table against the brute-force counter, the grouped call against a loop of
# single calls, the documented row order, and the argument messages.

motif_rows <- function(res) {
  data.frame(motif = res$motif, k = nchar(res$motif, type = "bytes"), count = res$frequency,
             stringsAsFactors = FALSE)
}

test_that("counts equal the brute-force counter, in the documented order", {
  x <- random_sequences(60, seed = 3L, p_na = 0)
  for (masked in c(FALSE, TRUE)) {
    for (threads in 1:2) {
      got <- count_motifs(x, k = c(3, 1, 8, 3), masked = masked, nthreads = threads)
      want <- motif_rows(oracle_motif(x, c(1L, 3L, 8L), masked, "X"))
      want <- want[order(want$k, want$motif, method = "radix"), ]
      rownames(want) <- NULL
      expect_identical(got, want, info = sprintf("masked %s, %d threads", masked, threads))
    }
  }
})

test_that("`by` gives what a loop of single calls over split() gives", {
  x <- random_sequences(300, seed = 5L, p_na = 0, max_length = 25L)
  set.seed(9)
  labels <- sample(c("GILGFVFTL", "NLVPMVATV", "KLGGALQAK", "ELAGIGILTV", "AVFDRKSDAK"),
                   length(x), replace = TRUE, prob = c(10, 5, 3, 1, 0.2))
  loop <- function(x, by, ...) {
    parts <- lapply(split(x, by), count_motifs, ...)
    out <- do.call(rbind, Map(function(g, m) cbind(group = rep(g, nrow(m)), m),
                              names(parts), parts))
    rownames(out) <- NULL
    out
  }
  for (masked in c(FALSE, TRUE)) {
    want <- loop(x, labels, k = c(2, 4, 9), masked = masked, nthreads = 1)
    for (threads in 1:2) {
      got <- count_motifs(x, k = c(2, 4, 9), masked = masked, by = labels, nthreads = threads)
      expect_identical(got, want, info = sprintf("masked %s, %d threads", masked, threads))
    }
  }
  # the group column keeps the type of `by`, and is named after a column of a data frame
  levels <- c("z", "a", "unused")
  f <- factor(c("a", "z", "a"), levels = levels)
  got <- count_motifs(c("CAS", "CAT", "CAS"), k = 3, by = f, nthreads = 1)
  expect_identical(got$group, factor(c("z", "a"), levels = levels))
  expect_identical(got$count, c(1L, 2L))
  # character groups in byte order, whatever the locale's collation
  got <- count_motifs(c("CA", "CA", "CA"), k = 2, by = c("b", "B", "a"), nthreads = 1)
  expect_identical(got$group, c("B", "a", "b"))
  got <- count_motifs(data.frame(cdr3 = c("AAB", "AB"), n = c(10, 2)), k = 2, by = "n",
                      nthreads = 1)
  expect_identical(got, data.frame(n = c(2, 10, 10), motif = c("AB", "AA", "AB"), k = 2L,
                                   count = 1L))
})

test_that("bad arguments are refused with messages naming them", {
  cases <- list(
    list("NA sequence", list(x = c("CAS", NA)), "`x` has an NA sequence at position 2."),
    list("number", list(x = 1:3), paste("`x` must be a character vector, a factor or a data frame",
                                        "of sequences, not an integer vector.")),
    list("numbers in a column", list(x = data.frame(cdr3 = 1:2)),
         "`x$cdr3` must be a character vector or a factor of sequences, not an integer vector."),
    list("NA in a column", list(x = data.frame(junction_aa = c("CAS", NA))),
         "`x$junction_aa` has an NA sequence at position 2."),
    list("no sequence column", list(x = data.frame(seq = "CAS")),
         "`x` has no column of sequences: none of junction_aa, cdr3_aa or cdr3."),
    list("k zero", list(k = 0), "`k` must be positive whole numbers."),
    list("k fraction", list(k = 2.5), "`k` must be positive whole numbers."),
    list("masked NA", list(masked = NA), "`masked` must be `TRUE` or `FALSE`."),
    list("mask two bytes", list(mask = "XX"),
         "`mask` must be one single-byte character, such as \"X\"."),
    list("by length", list(by = c("a", "b")),
         "`by` must be a column name of `x` or a vector with one label per sequence."),
    list("by NA", list(x = c("CAS", "CAT"), by = c("a", NA)),
         "`by` has an NA label at position 2."),
    list("by column", list(x = data.frame(cdr3 = "CAS"), by = "epitope"),
         "Column `epitope` named in `by` not found in `x`.")
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = c("CAS", "CAT", "CAS")), case[[2]])
    expect_identical(error_line(do.call(count_motifs, c(args, nthreads = 1))), case[[3]],
                     info = case[[1]])
  }
})
