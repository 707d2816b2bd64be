# fast_edge_list against the all-pairs oracle of helper-oracle.R on seeded random inputs with
# duplicates, near neighbours, empty strings, NA and lower case: the candidate indexes must
# never lose a pair that the pair check accepts, under every metric, normalisation and link
# mode, and the whole frame must not depend on the thread count.

# Short sequences over three letters meet often within small budgets and keep every deletion
# index within its size limit; the long ones over the full alphabet push the indexes past
# their limits onto the length buckets.
short_input <- random_sequences(60, c("A", "C", "D"), seed = 101, max_length = 12)
long_input <- random_sequences(45, c(oracle_amino_acids, "\x1f"), seed = 102, max_length = 40)

test_that("the distance oracles agree with stringdist", {
  skip_if_not_installed("stringdist")
  # All pairs of a set of near-duplicates, where one edit in four is a transposition.
  pool <- random_sequences(60, c("A", "B", "C"), seed = 7, max_length = 14, p_near = 0.7)
  pairs <- utils::combn(60, 2)
  x <- c(pool[pairs[1, ]], "CA", "AB", "abc", "", "\u00e9", "ABCD")
  y <- c(pool[pairs[2, ]], "ABC", "BA", "ABC", "ABC", "e", "BADC")
  texts_x <- ifelse(is.na(x), "NA", x)
  texts_y <- ifelse(is.na(y), "NA", y)
  labels <- paste0("\"", texts_x, "\" vs \"", texts_y, "\"")
  lv <- mapply(function(a, b) oracle_levenshtein(oracle_bytes(a), oracle_bytes(b)), x, y)
  dl <- mapply(function(a, b) oracle_damerau(oracle_bytes(a), oracle_bytes(b)), x, y)
  ref_lv <- stringdist::stringdist(texts_x, texts_y, method = "lv", useBytes = TRUE)
  ref_dl <- stringdist::stringdist(texts_x, texts_y, method = "dl", useBytes = TRUE)
  expect_identical(setNames(as.numeric(lv), labels), setNames(ref_lv, labels))
  expect_identical(setNames(as.numeric(dl), labels), setNames(ref_dl, labels))
  expect_gt(sum(ref_dl < ref_lv), 20) # transpositions do occur among the pairs
})

test_that("the edge oracle reproduces the hand-checked cases", {
  for (case in edge_hand_cases()) {
    got <- do.call(oracle_edge_list, c(list(case[[2]]), case[[3]]))
    expect_same_rows(got, case[[4]], info = case[[1]])
  }
})

check_against_oracle <- function(sequences, thresholds, metrics, normalizations, link_modes,
                                 name, ...) {
  for (metric in metrics) {
    for (threshold in thresholds) {
      for (normalize in normalizations) {
        for (link_mode in link_modes) {
          want <- oracle_edge_list(sequences, threshold, metric = metric, normalize = normalize,
                                   link_mode = link_mode, ...)
          for (threads in 1:2) {
            got <- edge_list(sequences, threshold, metric = metric, normalize = normalize,
                             link_mode = link_mode, threads = threads, ...)
            expect_same_rows(got, want, info = sprintf(
              "%s input, %s, threshold %g, normalize %s, link %s, %d thread(s)",
              name, metric, threshold, normalize, link_mode, threads))
          }
        }
      }
    }
  }
}

test_that("fast_edge_list finds exactly the oracle's edges under every metric", {
  skip_on_cran()
  thresholds <- c(0, 0.29, 1, 2.5, 3, 4, -0.5)
  metrics <- c("hamming", "levenshtein", "damerau", "nw", "sw")
  check_against_oracle(short_input, c(thresholds, 2^31), metrics,
                       c("none", "maxlen", "length"), c("star", "all"), "short")
  check_against_oracle(long_input, thresholds, metrics, c("none", "maxlen", "length"),
                       c("star", "all"), "long")
})

test_that("alignment metrics match the oracle with given matrices and gap values", {
  residues <- c("A", "C", "D", "a")
  skewed <- matrix(c(3, -1.5, 0.7, 2,
                     -2.9, 4, -1, 0,
                     1, -3, 2.2, -1,
                     0, 1, -1, 5), 4, byrow = TRUE,
                   dimnames = list(c("Ala", "Cys", "Asp", "a"), residues))
  input <- random_sequences(30, residues, seed = 103, max_length = 16)
  for (gaps in list(c(-10L, -1L), c(-1L, -3L), c(4L, 1L))) {
    check_against_oracle(input, c(2, 10, 0.5), c("nw", "sw"), c("none", "maxlen"),
                         "star", sprintf("gaps %d/%d", gaps[1], gaps[2]),
                         subst_matrix = skewed, gap_open = gaps[1], gap_extend = gaps[2])
  }
})

test_that("labels group exactly, 0x1F in sequences and labels included", {
  input <- random_sequences(40, c("A", "C", "\x1f"), seed = 104, max_length = 8)
  label_set <- c("", "a", "a\x1f", "\x1f", "\x1fa", "\x1f\x1f", NA, "NA")
  g1 <- label_set[(seq_len(40) * 3) %% 8 + 1]
  g2 <- label_set[(seq_len(40) %/% 3) %% 8 + 1]
  # Pairs whose joined keys collide: the 0x1F moves from the sequence into a label or from
  # one label into the other.
  input <- c(input, "A\x1f", "A", "C", "C", "AC\x1f", "AC")
  g1 <- c(g1, "", "\x1f", "a\x1f", "a", "", "")
  g2 <- c(g2, "", "", "", "\x1f", "", "\x1f")
  for (flags in list(c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE))) {
    check_against_oracle(input, c(1, 3, 0.29), c("hamming", "levenshtein", "damerau", "nw"),
                         c("none", "maxlen"), c("star", "all"),
                         sprintf("labels %s/%s", flags[1], flags[2]),
                         group1_labels = g1, group2_labels = g2,
                         match_group1 = flags[1], match_group2 = flags[2])
  }
})

test_that("the whole frame is the same at 1 and 2 threads", {
  input <- random_sequences(400, c("A", "C", "D", "E"), seed = 105, max_length = 14)
  labels <- rep(c("x", "y", "z"), length.out = 400)
  for (metric in c("hamming", "levenshtein", "damerau", "nw", "sw")) {
    for (threshold in c(2, 0.29)) {
      for (use_labels in c(FALSE, TRUE)) {
        one <- edge_list(input, threshold, group1_labels = labels, match_group1 = use_labels,
                         metric = metric, normalize = "maxlen", link_mode = "all", threads = 1L)
        two <- edge_list(input, threshold, group1_labels = labels, match_group1 = use_labels,
                         metric = metric, normalize = "maxlen", link_mode = "all", threads = 2L)
        expect_identical(two, one, info = sprintf("%s, threshold %g, labels %s", metric,
                                                  threshold, use_labels))
      }
    }
  }
})

test_that("rows come in the documented order under every metric and index", {
  # Rows follow the oracle's own order: by the first appearance of the earlier entry, its copies
  # first, then by the first appearance of the later one, whether the partners come through an
  # index or from the length buckets (budget 4, an unbounded threshold, long sequences). Over
  # 32 entries, so several chunks of the search hold rows.
  input <- c(random_sequences(110, c("A", "C", "D"), seed = 106, max_length = 8),
             random_sequences(12, c("A", "C", "D"), seed = 107, max_length = 40))
  labels <- rep(c("x", "y"), length.out = length(input))
  runs <- list(list("hamming", 2), list("hamming", 0.29), list("levenshtein", 2),
               list("levenshtein", 0.29), list("levenshtein", 4), list("damerau", 2),
               list("damerau", 3), list("levenshtein", Inf), list("nw", 18), list("sw", 8))
  for (run in runs) {
    for (link_mode in c("star", "all")) {
      for (use_labels in c(FALSE, TRUE)) {
        want <- oracle_edge_list(input, run[[2]], group1_labels = labels,
                                 match_group1 = use_labels, metric = run[[1]],
                                 normalize = "maxlen", link_mode = link_mode)
        for (threads in 1:2) {
          got <- edge_list(input, run[[2]], group1_labels = labels, match_group1 = use_labels,
                           metric = run[[1]], normalize = "maxlen", link_mode = link_mode,
                           threads = threads)
          expect_identical(got, want, info = sprintf("%s %g, %s, labels %s, %d thread(s)",
                                                     run[[1]], run[[2]], link_mode, use_labels,
                                                     threads))
        }
      }
    }
  }
})
