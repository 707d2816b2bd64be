# fast_edge_list on hand-checked inputs: the pair check of every metric with its limit and
# normalisations, alignment scores and matrices, identity merging and label groups, link modes
# and row order, and the messages. The random comparison with the all-pairs oracle lives in
# test-edge-oracle.R.

edges <- function(sequences, threshold, metric = "levenshtein", normalize = "none",
                  link_mode = "all", group1_labels = NULL, group2_labels = NULL,
                  match_group1 = FALSE, match_group2 = FALSE, subst_matrix = NULL,
                  gap_open = -10L, gap_extend = -1L) {
  Quorvel:::fast_edge_list(sequences, threshold, group1_labels, group2_labels, match_group1,
                           match_group2, metric, normalize, subst_matrix, gap_open, gap_extend,
                           link_mode)
}

rows <- function(i = integer(), k = integer(), dist = numeric()) {
  data.frame(i = as.integer(i), k = as.integer(k), dist = as.numeric(dist))
}

# One edge (0, 1, dist), or no edge for NULL.
pair_rows <- function(dist) if (is.null(dist)) rows() else rows(0, 1, dist)

set_threads <- function(threads) {
  invisible(Quorvel:::calculateMotif_cpp("A", 1L, FALSE, "X", threads))
}

# fast_edge_list runs with the count an earlier file may have left; keep it at two here.
set_threads(2L)

a100 <- strrep("A", 100)
b29 <- paste0(strrep("B", 29), strrep("A", 71))

test_that("the edit metrics decide pairs with the integer limit and the normalisations", {
  # label, the two sequences, threshold, metric, normalize, reported distance (NULL: no edge)
  cases <- list(
    list("two empty sequences", c("", ""), 100, "levenshtein", "none", NULL),
    list("empty against ABC", c("", "ABC"), 3, "levenshtein", "none", 3),
    list("empty against ABC, maxlen", c("", "ABC"), 3, "levenshtein", "maxlen", 1),
    list("empty against ABC, length", c("", "ABC"), 3, "levenshtein", "length", 2),
    list("length difference beyond the limit", c("", "ABC"), 2, "levenshtein", "none", NULL),
    list("hamming, one substitution", c("ABC", "ABD"), 1, "hamming", "none", 1),
    list("hamming never joins unequal lengths", c("ABC", "ABCD"), 10, "hamming", "none", NULL),
    list("no case folding, levenshtein", c("abc", "ABC"), 3, "levenshtein", "none", 3),
    list("no case folding, hamming", c("abc", "ABC"), 3, "hamming", "none", 3),
    list("no case folding, damerau", c("abc", "ABC"), 2, "damerau", "none", NULL),
    list("1.0 is absolute", c("ABC", "AXY"), 1, "levenshtein", "none", NULL),
    list("0.999 is relative: L = 2", c("ABC", "AXY"), 0.999, "levenshtein", "none", 2),
    list("2.9 counts as 2", c("ABCD", "AXYD"), 2.9, "levenshtein", "none", 2),
    list("2.9 counts as 2, distance 3", c("ABCD", "XYZD"), 2.9, "levenshtein", "none", NULL),
    list("transposition, damerau", c("AB", "BA"), 1, "damerau", "none", 1),
    list("transposition, levenshtein", c("AB", "BA"), 1, "levenshtein", "none", NULL),
    list("edit beside a transposition", c("CA", "ABC"), 2, "damerau", "none", 2),
    list("CA and ABC are 3 apart", c("CA", "ABC"), 2, "levenshtein", "none", NULL),
    list("relative 0.2, maxlen, 10 and 12", c("ABCDEFGHIJ", "ABCDEFGHIJKL"), 0.2,
         "levenshtein", "maxlen", 2 / 12),
    list("relative 0.2, distance 3", c("ABCDEFGHIX", "ABCDEFGHIJKL"), 0.2, "levenshtein",
         "maxlen", NULL),
    list("relative 0.2, none, reported raw", c("ABCDEFGHIJ", "ABCDEFGHIJKL"), 0.2,
         "levenshtein", "none", 2),
    list("relative 0.25, length", c("ABCDEFGH", "ABCDEFXY"), 0.25, "damerau", "length", 0.25),
    list("0.29 x 100 counts as 29", c(a100, b29), 0.29, "levenshtein", "maxlen", 0.29),
    list("0.29 x 100 counts as 29, hamming", c(a100, b29), 0.29, "hamming", "none", 29),
    list("0.28 x 100 stops at 28", c(a100, b29), 0.28, "damerau", "maxlen", NULL),
    list("absolute 3 with maxlen", c("ABCDEF", "ABCXYZ"), 3, "hamming", "maxlen", 0.5),
    list("relative with length base: L = 1", c("AB", "ABCD"), 0.5, "levenshtein", "length",
         NULL),
    list("negative relative threshold", c("ABC", "ABD"), -0.5, "levenshtein", "none", NULL),
    list("NA text is the bytes NA", c(NA, "NB"), 1, "hamming", "none", 1)
  )
  for (case in cases) {
    got <- edges(case[[2]], case[[3]], case[[4]], case[[5]])
    expect_identical(got, pair_rows(case[[6]]), info = case[[1]])
  }
})

test_that("thresholds beyond the integer range mean no limit, and -Inf no edge", {
  input <- c("ABC", "XYZW", "", "ABC")
  # No index at this budget: candidates come by length bucket, the empty sequence first.
  everything <- rows(c(0, 0, 3, 0, 3, 1), c(3, 2, 2, 1, 1, 2), c(0, 3, 3, 4, 4, 4))
  for (metric in c("levenshtein", "damerau")) {
    for (threshold in c(2^31, 1e300, Inf)) {
      expect_identical(edges(input, threshold, metric), everything,
                       info = sprintf("%s, %g", metric, threshold))
    }
    expect_identical(edges(input, -Inf, metric), rows(), info = metric)
    expect_identical(edges(input, -2, metric), rows(), info = metric)
  }
  expect_identical(edges(c("ABC", "XYZ", "ABD"), Inf, "hamming"),
                   rows(c(0, 0, 1), c(1, 2, 2), c(3, 1, 3)))
})

test_that("pairs are found with and without the deletion index", {
  # Levenshtein budget 3 indexes a group up to a longest length of 29; beyond it the length
  # buckets are searched. Damerau budget 1 covers two deletions.
  near <- c("CASSLGQETQYF", "CASSLGETQYF", "CSSLGQETQYFA", "CASRLGQDTQYF", "CAS")
  for (longest in c(29, 30)) {
    input <- c(near, strrep("W", longest))
    expect_identical(edges(input, 3), rows(c(0, 0, 0, 1, 1), c(1, 2, 3, 2, 3), c(1, 2, 2, 3, 3)),
                     info = sprintf("longest %d", longest))
  }
  expect_identical(edges(c("ABCDEF", "BACDFE", "ABCDFE"), 1, "damerau"),
                   rows(c(0, 1), c(2, 2), c(1, 1)))
})

test_that("rows follow the unique entries, then candidate order", {
  # Without an index (budget 4) candidates come by length bucket, then uid; with the index
  # (budget 3) in uid order.
  input <- c("AAAA", "AAAAAA", "AAA")
  expect_identical(edges(input, 4), rows(c(0, 0, 1), c(2, 1, 2), c(1, 2, 3)))
  expect_identical(edges(input, 3), rows(c(0, 0, 1), c(1, 2, 2), c(2, 1, 3)))
  # Damerau budget 2 is indexed while the longest sequence has 18 bytes, not with 19.
  expect_identical(edges(c(input, strrep("W", 18)), 2, "damerau"), rows(c(0, 0), c(1, 2), c(2, 1)))
  expect_identical(edges(c(input, strrep("W", 19)), 2, "damerau"), rows(c(0, 0), c(2, 1), c(1, 2)))

  # label, sequences, threshold, metric, link_mode, expected rows
  cases <- list(
    list("copies at 0, 4 and 9, star", c("CASS", "A", "C", "D", "CASS", "E", "F", "G", "H",
                                          "CASS"), 0, "levenshtein", "star",
         rows(c(0, 0), c(4, 9), c(0, 0))),
    list("copies at 0, 4 and 9, all pairs", c("CASS", "A", "C", "D", "CASS", "E", "F", "G",
                                               "H", "CASS"), 0, "levenshtein", "all",
         rows(c(0, 0, 4), c(4, 9, 9), c(0, 0, 0))),
    list("members {0, 5} and {3}, star", c("AAAA", "XXXX", "YYYY", "AAAB", "ZZZZ", "AAAA"),
         1, "hamming", "star", rows(c(0, 0), c(5, 3), c(0, 1))),
    list("members {0, 5} and {3}, all pairs", c("AAAA", "XXXX", "YYYY", "AAAB", "ZZZZ",
                                                 "AAAA"), 1, "hamming", "all",
         rows(c(0, 0, 5), c(5, 3, 3), c(0, 1, 1))),
    list("nw copies beyond the limit", rep("CASS", 3), 10, "nw", "all", rows()),
    list("nw copies at distance 16", rep("CASS", 3), 20, "nw", "all",
         rows(c(0, 0, 1), c(1, 2, 2), c(16, 16, 16))),
    list("sw copies of unknown residues", rep("XXX", 2), 20, "sw", "star", rows(0, 1, 15)),
    list("unknown link_mode links all pairs", rep("AB", 3), 0, "hamming", "Star",
         rows(c(0, 0, 1), c(1, 2, 2), c(0, 0, 0)))
  )
  for (case in cases) {
    expect_identical(edges(case[[2]], case[[3]], case[[4]], link_mode = case[[5]]), case[[6]],
                     info = case[[1]])
  }
})

test_that("alignment metrics score with the default and given matrices", {
  m_ab <- function(values, names = c("A", "B")) {
    matrix(values, 2, 2, dimnames = list(names, names))
  }
  # label, sequences, metric, threshold, matrix, gap_open, gap_extend, expected rows
  cases <- list(
    list("CAS against CASS, nw", c("CAS", "CASS"), "nw", 30, NULL, -10L, -1L, pair_rows(18)),
    list("CAS against CASS, sw", c("CAS", "CASS"), "sw", 30, NULL, -10L, -1L, pair_rows(12)),
    list("inner gap, nw", c("CASSLG", "CSSLG"), "nw", 30, NULL, -10L, -1L, pair_rows(26)),
    list("inner gap ignores gap_open", c("CASSLG", "CSSLG"), "nw", 30, NULL, -1L, -1L,
         pair_rows(26)),
    list("empty against ACD, nw", c("", "ACD"), "nw", 30, NULL, -10L, -1L, pair_rows(27)),
    list("empty against ACD, gap_open -1", c("", "ACD"), "nw", 30, NULL, -1L, -1L,
         pair_rows(18)),
    list("empty against ACD, sw", c("", "ACD"), "sw", 30, NULL, -10L, -1L, pair_rows(0)),
    list("lower case scores -4", c("cass", "CASS"), "nw", 50, NULL, -10L, -1L, pair_rows(30)),
    list("distance relative to 5 x length", c("CASS", "CASS"), "nw", 0.2, NULL, -10L, -1L,
         rows()),
    list("scores below zero distance clamp", c("AB", "AB"), "nw", 0, m_ab(c(10, 0, 0, 10)),
         -10L, -1L, pair_rows(0)),
    list("elements truncate toward zero", c("AB", "AB"), "nw", 20,
         m_ab(c(2.7, -2.7, -2.7, 2.7)), -10L, -1L, pair_rows(6)),
    list("negative elements truncate toward zero", c("A", "B"), "nw", 20,
         m_ab(c(2.7, -2.7, -2.7, 2.7)), -10L, -1L, pair_rows(7)),
    list("row from the first sequence", c("A", "B"), "nw", 20, m_ab(c(0, -5, 5, 0)),
         -10L, -1L, pair_rows(0)),
    list("column from the second sequence", c("B", "A"), "nw", 20, m_ab(c(0, -5, 5, 0)),
         -10L, -1L, pair_rows(10)),
    list("names of several letters keep the first", c("AC", "AC"), "nw", 20,
         m_ab(c(3, 0, 0, 3), c("Ala", "Cys")), -10L, -1L, pair_rows(4)),
    list("integer matrices are read", c("AB", "AB"), "sw", 20, m_ab(c(2L, 0L, 0L, 2L)),
         -10L, -1L, pair_rows(6)),
    list("NA gap values stay in 64 bits", c("A", "AB"), "nw", Inf, NULL, NA, NA, rows()),
    list("NA gap values, local", c("A", "AB"), "sw", Inf, NULL, NA, NA, pair_rows(4)),
    list("extreme matrix values", c("AA", "AA"), "nw", 0,
         m_ab(c(2147483647, -2147483648, -2147483648, 2147483647)), NA, NA, pair_rows(0)),
    list("extreme negative scores", c("AA", "BB"), "nw", Inf,
         m_ab(c(2147483647, -2147483648, -2147483648, 2147483647)), -2147483647L,
         -2147483647L, rows()),
    list("an empty matrix scores -4", c("AB", "AB"), "sw", 20,
         matrix(numeric(0), 0, 0), -10L, -1L, pair_rows(10))
  )
  for (case in cases) {
    got <- edges(case[[2]], case[[4]], case[[3]], subst_matrix = case[[5]],
                 gap_open = case[[6]], gap_extend = case[[7]])
    expect_identical(got, case[[8]], info = case[[1]])
  }
  expect_identical(edges(c("CAS", "CASS"), 12, "sw", "maxlen"), pair_rows(3))
  expect_identical(edges(c("CAS", "CASS"), 0.9, "sw", "length"), rows())
})

test_that("identical inputs merge only with equal bytes and labels", {
  # label, sequences, threshold, labels 1, labels 2, match 1, match 2, expected rows
  cases <- list(
    list("different first labels", c("CASS", "CASS"), 1, c("a", "b"), NULL, TRUE, FALSE,
         rows()),
    list("first labels not matched", c("CASS", "CASS"), 1, c("a", "b"), NULL, FALSE, FALSE,
         pair_rows(0)),
    list("second labels not matched", c("CASS", "CAST"), 1, c("a", "a"), c("x", "y"), TRUE,
         FALSE, pair_rows(1)),
    list("second labels matched", c("CASS", "CAST"), 1, c("a", "a"), c("x", "y"), TRUE, TRUE,
         rows()),
    list("NULL labels with the flag", c("CASS", "CASS"), 0, NULL, NULL, TRUE, TRUE,
         pair_rows(0)),
    list("an unread label vector is never checked", c("CASS", "CASS"), 0, 1:2, factor("x"),
         FALSE, FALSE, pair_rows(0)),
    list("NA labels read as NA", c("CASS", "CASS"), 0, c(NA, "NA"), NULL, TRUE, FALSE,
         pair_rows(0)),
    list("extra label elements are ignored", c("CASS", "CASS"), 0, c("a", "a", "b"), NULL,
         TRUE, FALSE, pair_rows(0)),
    # Joined identity keys collide when a 0x1F moves between sequence and labels, or from one
    # label into the other; the entries must stay apart.
    list("0x1F moves from sequence to label", c("A\x1f", "A"), 1, c("", "\x1f"), NULL, TRUE,
         FALSE, rows()),
    list("0x1F moves from sequence to second label", c("C\x1f", "C"), 1, NULL, c("", "\x1f"),
         FALSE, TRUE, rows()),
    list("0x1F moves between the labels", c("CA", "CB"), 1, c("a\x1fb", "a"), c("", "b\x1f"),
         TRUE, TRUE, rows()),
    list("0x1F labels equal on both sides", c("CA", "CB"), 1, c("a\x1fb", "a\x1fb"),
         c("\x1f", "\x1f"), TRUE, TRUE, pair_rows(1))
  )
  for (case in cases) {
    got <- edges(case[[2]], case[[3]], group1_labels = case[[4]], group2_labels = case[[5]],
                 match_group1 = case[[6]], match_group2 = case[[7]])
    expect_identical(got, case[[8]], info = case[[1]])
  }
})

test_that("unknown option strings select the defaults", {
  input <- c("AB", "ABC", "BA")
  expect_identical(edges(input, 1, "Hamming"), edges(input, 1, "levenshtein"))
  expect_identical(edges(input, 1, "Hamming"), rows(0, 1, 1))
  expect_identical(edges(input, 0.5, normalize = "MaxLen"), rows(0, 1, 1))
  expect_identical(edges(input, 0.5, normalize = "maxlen"), rows(0, 1, 1 / 3))
  # the matrix is read only by the alignment metrics
  expect_identical(edges(input, 1, "hamming", subst_matrix = "not a matrix"), rows())
})

test_that("the frame does not depend on the thread count", {
  on.exit(set_threads(1L))
  # Over 32 unique entries per group, so several chunks hold rows, with copies in each.
  set.seed(11)
  base <- vapply(1:150, function(j) paste(sample(c("A", "C", "D"), 6, TRUE), collapse = ""), "")
  input <- c(base, base[c(3, 40, 77, 120)], "", NA)
  labels <- rep(c("p", "q"), length.out = length(input))
  for (run in list(c("hamming", 2), c("levenshtein", 2), c("damerau", 2), c("nw", 26))) {
    metric <- run[1]
    threshold <- as.numeric(run[2])
    for (link_mode in c("star", "all")) {
      set_threads(1L)
      one <- edges(input, threshold, metric, "length", link_mode, group1_labels = labels,
                   match_group1 = TRUE)
      set_threads(2L)
      two <- edges(input, threshold, metric, "length", link_mode, group1_labels = labels,
                   match_group1 = TRUE)
      expect_identical(two, one, info = paste(metric, link_mode))
      expect_gt(nrow(one), 50)
    }
  }
})

test_that("invalid arguments fail with fixed messages, in order", {
  m <- matrix(1, 2, 2, dimnames = list(c("A", "B"), c("A", "B")))
  bad <- function(i, j, value) {
    m[i, j] <- value
    m
  }
  # label, arguments, message
  cases <- list(
    list("no sequences", list(character(0), 1), "Need at least 2 sequences."),
    list("one sequence before everything else",
         list("A", NA, group1_labels = factor("a"), match_group1 = TRUE, metric = "nw",
              subst_matrix = "x"), "Need at least 2 sequences."),
    list("NA threshold", list(c("A", "B"), NA_real_, group1_labels = 1:2, match_group1 = TRUE),
         "`threshold` must be a number, not NA or NaN."),
    list("NaN threshold", list(c("A", "B"), NaN), "`threshold` must be a number, not NA or NaN."),
    list("factor labels", list(c("A", "B"), 1, group1_labels = factor(c("a", "b")),
                               match_group1 = TRUE),
         "Expecting a string vector: [type=integer; required=STRSXP]."),
    list("numeric labels", list(c("A", "B"), 1, group2_labels = c(1, 2), match_group2 = TRUE),
         "Expecting a string vector: [type=double; required=STRSXP]."),
    list("list labels", list(c("A", "B"), 1, group1_labels = list("a", "b"),
                             match_group1 = TRUE),
         "Expecting a string vector: [type=list; required=STRSXP]."),
    list("the first labels are read first",
         list(c("A", "B"), 1, group1_labels = "a", group2_labels = 1:2, match_group1 = TRUE,
              match_group2 = TRUE),
         "`group1_labels` has 1 elements but `sequences` has 2."),
    list("short second labels", list(c("A", "B", "C"), 1, group2_labels = c("a", "b"),
                                     match_group2 = TRUE, metric = "nw", subst_matrix = 1),
         "`group2_labels` has 2 elements but `sequences` has 3."),
    list("character matrix", list(c("A", "B"), 1, metric = "nw", subst_matrix = "x"),
         "Not compatible with requested type: [type=character; target=double]."),
    list("vector matrix", list(c("A", "B"), 1, metric = "sw", subst_matrix = c(1, 2)),
         "Not a matrix."),
    list("matrix without row names", list(c("A", "B"), 1, metric = "nw",
                                          subst_matrix = matrix(1, 2, 2)),
         "`subst_matrix` must have row names naming its residues."),
    list("matrix with column names only",
         list(c("A", "B"), 1, metric = "nw",
              subst_matrix = matrix(1, 2, 2, dimnames = list(NULL, c("A", "B")))),
         "`subst_matrix` must have row names naming its residues."),
    list("fewer columns than rows",
         list(c("A", "B"), 1, metric = "nw",
              subst_matrix = matrix(1, 3, 2, dimnames = list(c("A", "B", "C"), NULL))),
         "`subst_matrix` must have at least as many columns as rows (2 < 3)."),
    list("NA element", list(c("A", "B"), 1, metric = "sw", subst_matrix = bad(2, 1, NA)),
         "`subst_matrix` element [2, 1] is not a finite 32-bit integer value."),
    list("infinite element", list(c("A", "B"), 1, metric = "nw", subst_matrix = bad(1, 2, -Inf)),
         "`subst_matrix` element [1, 2] is not a finite 32-bit integer value."),
    list("element beyond 32 bits", list(c("A", "B"), 1, metric = "nw",
                                        subst_matrix = bad(2, 2, 2147483648)),
         "`subst_matrix` element [2, 2] is not a finite 32-bit integer value."),
    list("element below 32 bits", list(c("A", "B"), 1, metric = "nw",
                                       subst_matrix = bad(1, 1, -2147483649)),
         "`subst_matrix` element [1, 1] is not a finite 32-bit integer value.")
  )
  for (case in cases) {
    expect_error(do.call(edges, case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  }
  # Truncation happens before the range test, and extra columns are never read.
  wide <- cbind(bad(1, 1, 2147483647.9), C = NA)
  wide[2, 2] <- -2147483648.9
  expect_identical(edges(c("A", "A"), Inf, "nw", subst_matrix = wide), pair_rows(0))
})
