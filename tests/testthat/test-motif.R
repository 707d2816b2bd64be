# Motif counting: windows, masked variants, the mask byte, skipped lengths, row order, threads.

motif_counts <- function(sequences, motif_lengths, masked = FALSE, mask = "X", threads = 1L) {
  res <- calculateMotif_cpp(sequences, motif_lengths, masked, mask, threads)
  stats::setNames(res$frequency, res$motif)
}

test_that("motifs and masked variants are counted as documented", {
  cases <- list(
    list("windows of CASS", "CASS", 2L, FALSE, "X", c(AS = 1L, CA = 1L, SS = 1L)),
    list("overlapping windows", "AAAA", 2L, FALSE, "X", c(AA = 3L)),
    list("a repeated length counts twice", "AAAA", c(2L, 2L), FALSE, "X", c(AA = 6L)),
    list("skipped lengths", c("CAS", "AB"), c(0L, -1L, NA, 4L), FALSE, "X",
         stats::setNames(integer(), character())),
    list("masked variants", "CAS", 2L, TRUE, "X",
         c(AS = 1L, AX = 1L, CA = 1L, CX = 1L, XA = 1L, XS = 1L)),
    list("mask equal to a residue adds to the motif", "CAS", 2L, TRUE, "A",
         c(AA = 2L, AS = 2L, CA = 2L)),
    list("length one collects every residue under the mask", c("AB", "XB"), 1L, TRUE, "X",
         c(A = 1L, B = 2L, X = 5L)),
    list("empty and NA sequences", c("", NA), 2L, FALSE, "X", c(`NA` = 1L)),
    list("case is kept", c("ab", "AB"), 2L, FALSE, "X", c(AB = 1L, ab = 1L)),
    list("long motifs beside short ones", "ACDEFGHIKL", c(9L, 1L), FALSE, "X",
         c(A = 1L, ACDEFGHIK = 1L, C = 1L, CDEFGHIKL = 1L, D = 1L, E = 1L, F = 1L, G = 1L,
           H = 1L, I = 1L, K = 1L, L = 1L)),
    list("long masked motifs", "ACDEFGHI", 8L, TRUE, "-",
         c(`-CDEFGHI` = 1L, `A-DEFGHI` = 1L, `AC-EFGHI` = 1L, `ACD-FGHI` = 1L,
           `ACDE-GHI` = 1L, `ACDEF-HI` = 1L, `ACDEFG-I` = 1L, `ACDEFGH-` = 1L,
           ACDEFGHI = 1L))
  )
  for (case in cases) {
    got <- motif_counts(case[[2]], case[[3]], case[[4]], case[[5]])
    expect_identical(got[order(names(got))], case[[6]][order(names(case[[6]]))], info = case[[1]])
  }
})

test_that("a NUL mask byte ends the motif text, leaving rows with equal texts", {
  res <- calculateMotif_cpp("CAS", 2L, TRUE, "", 1L)
  expect_identical(res$motif, c("", "", "A", "AS", "C", "CA"))
  expect_identical(res$frequency, rep(1L, 6))
  expect_identical(names(res), c("motif", "frequency"))
  expect_identical(names(attributes(res)), "names")
})

test_that("empty inputs give two empty columns", {
  for (args in list(list(character(), 2L), list("CASS", integer()), list("AB", 5L))) {
    res <- calculateMotif_cpp(args[[1]], args[[2]], TRUE, "X", 1L)
    expect_identical(res, list(motif = character(), frequency = integer()))
  }
})

test_that("rows are in byte order and identical for every thread count", {
  set.seed(7)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  seqs <- vapply(sample(0:20, 300, replace = TRUE),
                 function(n) paste(sample(aa, n, replace = TRUE), collapse = ""), "")
  one <- calculateMotif_cpp(seqs, c(1L, 3L, 8L), TRUE, "X", 1L)
  two <- calculateMotif_cpp(seqs, c(1L, 3L, 8L), TRUE, "X", 2L)
  many <- calculateMotif_cpp(seqs[1:3], c(1L, 3L, 8L), TRUE, "X", 7L)
  expect_identical(one, two)
  expect_identical(many, calculateMotif_cpp(seqs[1:3], c(1L, 3L, 8L), TRUE, "X", 0L))
  raw_key <- vapply(one$motif, function(m) paste(sprintf("%02x", as.integer(charToRaw(m))),
                                                 collapse = ""), "")
  expect_false(is.unsorted(raw_key, strictly = TRUE))
})

test_that("a count beyond the integer range is an error, not a wrapped number", {
  skip_if(nzchar(Sys.getenv("QUORVEL_SANITIZE")), "too slow under the sanitizers")
  # 2 x 1.1e6 windows x 500 listed lengths x (motif + its one variant) = 2.2e9 counts of "A"
  s <- strrep("A", 1100000)
  expect_error(calculateMotif_cpp(c(s, s), rep(1L, 500), TRUE, "A", 2L),
               "Motif \"A\" occurs 2200000000 times, more than the 2147483647 an R integer can hold.",
               fixed = TRUE)
})
