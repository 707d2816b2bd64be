# fast_edge_list on hand-checked inputs: the shared cases of helper-edge-cases.R (the pair check
# of every metric with its limit and normalisations, alignment scores and matrices, identity
# merging and label groups, link modes), then row order and the messages. The random comparison
# with the all-pairs oracle lives in test-edge-oracle.R.

# The earlier positional order of the tests below: metric, normalize, then link mode.
edges <- function(sequences, threshold, metric = "levenshtein", normalize = "none",
                  link_mode = "all", ...) {
  edge_list(sequences, threshold, metric = metric, normalize = normalize, link_mode = link_mode,
            ...)
}

test_that("the hand-checked cases come out row for row, at 1 and 2 threads", {
  for (case in edge_hand_cases()) {
    for (threads in 1:2) {
      got <- do.call(edge_list, c(list(case[[2]]), case[[3]], list(threads = threads)))
      expect_identical(got, case[[4]], info = sprintf("%s, %d thread(s)", case[[1]], threads))
    }
  }
})

test_that("thresholds beyond the integer range mean no limit, and -Inf no edge", {
  input <- c("ABC", "XYZW", "", "ABC")
  everything <- edge_rows(c(0, 0, 3, 0, 3, 1), c(3, 1, 1, 2, 2, 2), c(0, 4, 4, 3, 3, 4))
  for (metric in c("levenshtein", "damerau")) {
    for (threshold in c(2^31, 1e300, Inf)) {
      expect_identical(edges(input, threshold, metric), everything,
                       info = sprintf("%s, %g", metric, threshold))
    }
    expect_identical(edges(input, -Inf, metric), edge_rows(), info = metric)
    expect_identical(edges(input, -2, metric), edge_rows(), info = metric)
  }
  expect_identical(edges(c("ABC", "XYZ", "ABD"), Inf, "hamming"),
                   edge_rows(c(0, 0, 1), c(1, 2, 2), c(3, 1, 3)))
})

test_that("pairs are found with and without the deletion index", {
  # Levenshtein budget 3 indexes a group up to a longest length of 29; beyond it the length
  # buckets are searched. Damerau budget 1 covers two deletions.
  near <- c("CASSLGQETQYF", "CASSLGETQYF", "CSSLGQETQYFA", "CASRLGQDTQYF", "CAS")
  for (longest in c(29, 30)) {
    input <- c(near, strrep("W", longest))
    expect_identical(edges(input, 3), edge_rows(c(0, 0, 0, 1, 1), c(1, 2, 3, 2, 3), c(1, 2, 2, 3, 3)),
                     info = sprintf("longest %d", longest))
  }
  expect_identical(edges(c("ABCDEF", "BACDFE", "ABCDFE"), 1, "damerau"),
                   edge_rows(c(0, 1), c(2, 2), c(1, 1)))
})

test_that("rows follow the earlier entry, then the partner's first appearance", {
  # The order does not depend on how the partners were found: through the deletion index
  # (budget 3, 2 under damerau with short sequences), or through the length buckets (budget 4,
  # or a sequence too long for the index).
  input <- c("AAAA", "AAAAAA", "AAA")
  expect_identical(edges(input, 4), edge_rows(c(0, 0, 1), c(1, 2, 2), c(2, 1, 3)))
  expect_identical(edges(input, 3), edge_rows(c(0, 0, 1), c(1, 2, 2), c(2, 1, 3)))
  for (longest in c(18, 19, 60)) {
    expect_identical(edges(c(input, strrep("W", longest)), 2, "damerau"),
                     edge_rows(c(0, 0), c(1, 2), c(2, 1)), info = sprintf("longest %d", longest))
  }

  # label, sequences, threshold, metric, link_mode, expected rows
  cases <- list(
    list("copies at 0, 4 and 9, star", c("CASS", "A", "C", "D", "CASS", "E", "F", "G", "H",
                                          "CASS"), 0, "levenshtein", "star",
         edge_rows(c(0, 0), c(4, 9), c(0, 0))),
    list("copies at 0, 4 and 9, all pairs", c("CASS", "A", "C", "D", "CASS", "E", "F", "G",
                                               "H", "CASS"), 0, "levenshtein", "all",
         edge_rows(c(0, 0, 4), c(4, 9, 9), c(0, 0, 0))),
    list("members {0, 5} and {3}, star", c("AAAA", "XXXX", "YYYY", "AAAB", "ZZZZ", "AAAA"),
         1, "hamming", "star", edge_rows(c(0, 0), c(5, 3), c(0, 1))),
    list("members {0, 5} and {3}, all pairs", c("AAAA", "XXXX", "YYYY", "AAAB", "ZZZZ",
                                                 "AAAA"), 1, "hamming", "all",
         edge_rows(c(0, 0, 5), c(5, 3, 3), c(0, 1, 1))),
    list("nw copies beyond the limit", rep("CASS", 3), 10, "nw", "all", edge_rows()),
    list("nw copies at distance 16", rep("CASS", 3), 20, "nw", "all",
         edge_rows(c(0, 0, 1), c(1, 2, 2), c(16, 16, 16))),
    list("sw copies of unknown residues", rep("XXX", 2), 20, "sw", "star", edge_rows(0, 1, 15)),
    list("unknown link_mode links all pairs", rep("AB", 3), 0, "hamming", "Star",
         edge_rows(c(0, 0, 1), c(1, 2, 2), c(0, 0, 0)))
  )
  for (case in cases) {
    expect_identical(edges(case[[2]], case[[3]], case[[4]], link_mode = case[[5]]), case[[6]],
                     info = case[[1]])
  }
})

test_that("unknown option strings select the defaults", {
  input <- c("AB", "ABC", "BA")
  expect_identical(edges(input, 1, "Hamming"), edges(input, 1, "levenshtein"))
  expect_identical(edges(input, 1, "Hamming"), edge_rows(0, 1, 1))
  expect_identical(edges(input, 0.5, normalize = "MaxLen"), edge_rows(0, 1, 1))
  expect_identical(edges(input, 0.5, normalize = "maxlen"), edge_rows(0, 1, 1 / 3))
  # the matrix is read only by the alignment metrics
  expect_identical(edges(input, 1, "hamming", subst_matrix = "not a matrix"), edge_rows())
})

test_that("the frame does not depend on the thread count", {
  # Over 32 unique entries per group, so several chunks hold rows, with copies in each.
  set.seed(11)
  base <- vapply(1:150, function(j) paste(sample(c("A", "C", "D"), 6, TRUE), collapse = ""), "")
  input <- c(base, base[c(3, 40, 77, 120)], "", NA)
  labels <- rep(c("p", "q"), length.out = length(input))
  for (run in list(c("hamming", 2), c("levenshtein", 2), c("damerau", 2), c("nw", 26))) {
    metric <- run[1]
    threshold <- as.numeric(run[2])
    for (link_mode in c("star", "all")) {
      one <- edges(input, threshold, metric, "length", link_mode, group1_labels = labels,
                   match_group1 = TRUE, threads = 1L)
      two <- edges(input, threshold, metric, "length", link_mode, group1_labels = labels,
                   match_group1 = TRUE, threads = 2L)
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
