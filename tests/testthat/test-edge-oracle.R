# fast_edge_list against the all-pairs oracle of helper-oracle.R on seeded random inputs with
# duplicates, near neighbours, empty strings, NA and lower case: the candidate indexes must
# never lose a pair that the pair check accepts, under every metric, normalisation and link
# mode. The routine runs with the thread count left by the last motif call, so the tests set
# it that way, and the whole frame must not depend on it.

set_threads <- function(threads) {
  invisible(Quorvel:::calculateMotif_cpp("A", 1L, FALSE, "X", threads))
}

edge_list <- function(sequences, threshold, group1_labels = NULL, group2_labels = NULL,
                      match_group1 = FALSE, match_group2 = FALSE, metric = "levenshtein",
                      normalize = "none", subst_matrix = NULL, gap_open = -10L,
                      gap_extend = -1L, link_mode = "star") {
  Quorvel:::fast_edge_list(sequences, threshold, group1_labels, group2_labels, match_group1,
                           match_group2, metric, normalize, subst_matrix, gap_open,
                           gap_extend, link_mode)
}

edge_rows <- function(i, k, dist) {
  data.frame(i = as.integer(i), k = as.integer(k), dist = as.numeric(dist))
}

no_rows <- edge_rows(integer(0), integer(0), numeric(0))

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
  diag10 <- oracle_default_matrix()
  diag(diag10) <- 10
  named <- matrix(c(2.7, -2.7, -2.7, 2.7), 2, dimnames = list(c("Ala", "Cys"), NULL))
  a100 <- strrep("A", 100)
  b29 <- paste0(strrep("B", 29), strrep("A", 71))
  cases <- list(
    list("two empty sequences", c("", ""), list(100), no_rows),
    list("empty against ABC", c("", "ABC"), list(3), edge_rows(0, 1, 3)),
    list("empty against ABC, maxlen", c("", "ABC"), list(3, normalize = "maxlen"),
         edge_rows(0, 1, 1)),
    list("empty against ABC, length", c("", "ABC"), list(3, normalize = "length"),
         edge_rows(0, 1, 2)),
    list("length difference above the limit", c("", "ABC"), list(2), no_rows),
    list("hamming substitution", c("ABC", "ABD"), list(1, metric = "hamming"),
         edge_rows(0, 1, 1)),
    list("hamming unequal lengths", c("ABC", "ABCD"), list(10, metric = "hamming"), no_rows),
    list("no case folding", c("abc", "ABC"), list(3, metric = "damerau"), edge_rows(0, 1, 3)),
    list("no case folding, limit 2", c("abc", "ABC"), list(2), no_rows),
    list("transposition under damerau", c("AB", "BA"), list(1, metric = "damerau"),
         edge_rows(0, 1, 1)),
    list("transposition under levenshtein", c("AB", "BA"), list(1), no_rows),
    list("unrestricted damerau", c("CA", "ABC"), list(2, metric = "damerau"),
         edge_rows(0, 1, 2)),
    list("CA against ABC under levenshtein", c("CA", "ABC"), list(3), edge_rows(0, 1, 3)),
    list("threshold 1.0 is absolute", c("A", "B"), list(1.0), edge_rows(0, 1, 1)),
    list("threshold 0.999 is relative", c("A", "B"), list(0.999), no_rows),
    list("threshold 2.9 acts as 2", c("ABCD", "AXYD", "ZZZD"), list(2.9), edge_rows(0, 1, 2)),
    list("relative 0.2, maxlen", c(strrep("A", 10), strrep("A", 12), "AAAAAAAABB"),
         list(0.2, normalize = "maxlen"), edge_rows(c(0, 0), c(1, 2), c(2 / 12, 0.2))),
    list("relative 0.25, length", c("AAAAAAAA", "AAAAAABB"), list(0.25, normalize = "length"),
         edge_rows(0, 1, 0.25)),
    list("relative 0.29 lifted by 1e-9", c(a100, b29), list(0.29, normalize = "maxlen"),
         edge_rows(0, 1, 0.29)),
    list("relative 0.2, none", c(strrep("A", 10), strrep("A", 12)), list(0.2),
         edge_rows(0, 1, 2)),
    list("absolute 3, maxlen", c("AAAAAA", "BBBAAA"), list(3, normalize = "maxlen"),
         edge_rows(0, 1, 0.5)),
    list("negative threshold", c("AB", "AB", "AC"), list(-2), no_rows),
    list("threshold 2^31 is no limit", c("A", strrep("C", 30)), list(2^31),
         edge_rows(0, 1, 30)),
    list("-Inf gives no edge", c("AB", "AB"), list(-Inf), no_rows),
    list("nw self distance", c("CASS", "CASS", "CASS"), list(20, metric = "nw"),
         edge_rows(c(0, 0), c(1, 2), c(16, 16))),
    list("nw self distance above the limit", c("CASS", "CASS"), list(10, metric = "nw"),
         no_rows),
    list("nw CAS against CASS", c("CAS", "CASS"), list(20, metric = "nw"), edge_rows(0, 1, 18)),
    list("sw CAS against CASS", c("CAS", "CASS"), list(20, metric = "sw"), edge_rows(0, 1, 12)),
    list("nw inner gap", c("CASSLG", "CSSLG"), list(26, metric = "nw", gap_open = -1L),
         edge_rows(0, 1, 26)),
    list("nw leading gaps", c("", "ACD"), list(27, metric = "nw"), edge_rows(0, 1, 27)),
    list("nw leading gaps, gap_open -1", c("", "ACD"), list(18, metric = "nw", gap_open = -1L),
         edge_rows(0, 1, 18)),
    list("sw against the empty sequence", c("", "ACD"), list(0, metric = "sw"),
         edge_rows(0, 1, 0)),
    list("sw absent residues", c("XXX", "XXX"), list(15, metric = "sw"), edge_rows(0, 1, 15)),
    list("distance floored at 0", c("CAS", "CAT"), list(0, metric = "nw", subst_matrix = diag10),
         edge_rows(0, 1, 0)),
    list("scores truncated, first bytes of names", c("AC", "AC"),
         list(6, metric = "nw", subst_matrix = named), edge_rows(0, 1, 6)),
    list("star links of copies", c("Q", "A", "C", "D", "Q", "E", "F", "G", "H", "Q"),
         list(0), edge_rows(c(0, 0), c(4, 9), 0)),
    list("all-pairs links of copies", c("Q", "A", "C", "D", "Q", "E", "F", "G", "H", "Q"),
         list(0, link_mode = "all"), edge_rows(c(0, 0, 4), c(4, 9, 9), 0)),
    list("all-pairs links between entries", c("AA", "AB", "QQ", "QQ", "ZZ", "AA"),
         list(1, link_mode = "all"),
         edge_rows(c(0, 0, 5, 2), c(5, 1, 1, 3), c(0, 1, 1, 0))),
    list("different labels never link", c("AB", "AB"),
         list(5, group1_labels = c("x", "y"), match_group1 = TRUE), no_rows),
    list("unread labels", c("AB", "AB"), list(5, group1_labels = c("x", "y")),
         edge_rows(0, 1, 0)),
    list("0x1F moved from sequence to label", c("A\x1f", "A"),
         list(5, group1_labels = c("", "\x1f"), match_group1 = TRUE), no_rows),
    list("0x1F moved between labels", c("A", "A"),
         list(5, group1_labels = c("a\x1f", "a"), group2_labels = c("", "\x1f"),
              match_group1 = TRUE, match_group2 = TRUE), no_rows)
  )
  for (case in cases) {
    got <- do.call(oracle_edge_list, c(list(case[[2]]), case[[3]]))
    expect_same_rows(got, case[[4]], info = case[[1]])
  }
})

check_against_oracle <- function(sequences, thresholds, metrics, normalizations, link_modes,
                                 name, ...) {
  on.exit(set_threads(1L))
  for (metric in metrics) {
    for (threshold in thresholds) {
      for (normalize in normalizations) {
        for (link_mode in link_modes) {
          want <- oracle_edge_list(sequences, threshold, metric = metric, normalize = normalize,
                                   link_mode = link_mode, ...)
          for (threads in 1:2) {
            set_threads(threads)
            got <- edge_list(sequences, threshold, metric = metric, normalize = normalize,
                             link_mode = link_mode, ...)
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
  on.exit(set_threads(1L))
  input <- random_sequences(400, c("A", "C", "D", "E"), seed = 105, max_length = 14)
  labels <- rep(c("x", "y", "z"), length.out = 400)
  for (metric in c("hamming", "levenshtein", "damerau", "nw", "sw")) {
    for (threshold in c(2, 0.29)) {
      for (use_labels in c(FALSE, TRUE)) {
        set_threads(1L)
        one <- edge_list(input, threshold, group1_labels = labels, match_group1 = use_labels,
                         metric = metric, normalize = "maxlen", link_mode = "all")
        set_threads(2L)
        two <- edge_list(input, threshold, group1_labels = labels, match_group1 = use_labels,
                         metric = metric, normalize = "maxlen", link_mode = "all")
        expect_identical(two, one, info = sprintf("%s, threshold %g, labels %s", metric,
                                                  threshold, use_labels))
      }
    }
  }
})
