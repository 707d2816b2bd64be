# sequence_pairs() against all pairs of positions, one set and query against target, on
# seeded random inputs with copies, empty strings, NA and lower case; then its arguments,
# messages and the size check that runs before the search.

xs <- random_sequences(40, c("A", "C", "D"), seed = 11, max_length = 10)
ys <- c(xs[c(2, 5, 5, 9, 17, 17)], random_sequences(24, c("A", "C", "D"), seed = 12,
                                                     max_length = 10))
set.seed(13)
gene1 <- sample(c("V1", "V2", NA), length(xs) + length(ys), replace = TRUE)
gene2 <- factor(sample(c("J1", "J2"), length(xs) + length(ys), replace = TRUE))

# Distances of every pair of positions of c(xs, ys) (p < q), Inf where the metric never
# pairs them (empty against empty, Hamming between lengths that differ).
pair_distances <- function(metric) {
  texts <- c(xs, ys)
  pq <- utils::combn(length(texts), 2)
  table <- if (metric %in% c("nw", "sw")) oracle_score_table(NULL, -10L, -1L)
  bytes <- oracle_texts(texts)
  len <- lengths(bytes)
  d <- vapply(seq_len(ncol(pq)), function(j) {
    a <- bytes[[pq[1, j]]]
    b <- bytes[[pq[2, j]]]
    if (max(length(a), length(b)) == 0) return(Inf)
    if (metric == "hamming" && length(a) != length(b)) return(Inf)
    as.numeric(oracle_distance(a, b, metric, table))
  }, 0)
  data.frame(p = pq[1, ], q = pq[2, ], d = d, m = pmax(len[pq[1, ]], len[pq[2, ]]))
}

# The rows sequence_pairs() must give, straight from the definitions of its help page.
expected_pairs <- function(dist, threshold, cross, link, labels) {
  texts <- c(xs, ys)
  nx <- length(xs)
  set <- rep(c(1L, 2L), c(nx, length(ys)))
  limit <- if (threshold >= 1) trunc(threshold) else trunc(dist$m * threshold + 1e-9)
  keep <- !is.na(texts[dist$p]) & !is.na(texts[dist$q]) & dist$d <= limit
  keep <- keep & if (cross) set[dist$p] == 1L & set[dist$q] == 2L else set[dist$q] == 1L
  for (l in labels) {
    a <- l[dist$p]
    b <- l[dist$q]
    keep <- keep & ((is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b))
  }
  if (link == "star") {
    key <- do.call(paste, c(list(texts, set), lapply(labels, as.character)))
    first <- !duplicated(key)
    copies <- key[dist$p] == key[dist$q]
    keep <- keep & first[dist$p] & (first[dist$q] | (copies & !cross))
  }
  index <- c(seq_len(nx), seq_along(ys))
  out <- data.frame(from = index[dist$p[keep]], to = index[dist$q[keep]],
                    distance = as.integer(dist$d[keep]))
  out <- out[order(out$from, out$to), ]
  rownames(out) <- NULL
  out
}

test_that("pairs equal the all-pairs definition, one set and query against target", {
  label_sets <- list(none = list(), one = list(gene1), two = list(gene1, gene2))
  nx <- length(xs)
  for (metric in c("levenshtein", "hamming", "damerau", "nw", "sw")) {
    dist <- pair_distances(metric)
    thresholds <- if (metric %in% c("nw", "sw")) c(0, 3, 30, 45) else c(0, 1, 2, 3, 0.1, 0.25)
    for (threshold in thresholds) for (link in c("all", "star")) for (lab in names(label_sets)) {
      labels <- label_sets[[lab]]
      limit <- if (threshold >= 1) list(max_distance = threshold)
               else list(max_fraction = threshold)
      for (cross in c(FALSE, TRUE)) {
        by <- if (length(labels)) {
          lapply(labels, function(l) if (cross) l else l[seq_len(nx)])
        }
        want <- expected_pairs(dist, threshold, cross, link, labels)
        for (threads in 1:2) {
          args <- c(list(xs, if (cross) ys, metric = metric, by = by, link = link,
                         na = "drop", nthreads = threads), limit)
          got <- do.call(sequence_pairs, args)
          expect_identical(got, want, info = sprintf(
            "%s, threshold %g, link %s, labels %s, %s, %d threads", metric, threshold, link,
            lab, if (cross) "x against y" else "one set", threads))
        }
      }
    }
  }
})

test_that("data frames give their columns, identifiers and labels back", {
  frame_x <- data.frame(sequence_id = paste0("q", 1:5),
                        junction_aa = c("CASSLG", "CASSLG", "CASRLG", "CSSLG", "CATT"),
                        v_call = factor(c("V1", "V1", "V1", "V2", "V1")))
  frame_y <- data.frame(sequence_id = c("t1", "t2"), junction_aa = c("CASSLG", "CSSLG"),
                        v_call = c("V1", "V1"))
  got <- sequence_pairs(frame_x, by = "v_call", columns = TRUE, nthreads = 1)
  expect_identical(got, data.frame(
    from = c(1L, 1L, 2L), to = c(2L, 3L, 3L), distance = c(0L, 1L, 1L),
    from_id = c("q1", "q1", "q2"), to_id = c("q2", "q3", "q3"),
    from_sequence = rep("CASSLG", 3), to_sequence = c("CASSLG", "CASRLG", "CASRLG"),
    v_call = rep("V1", 3)))
  cross <- sequence_pairs(frame_x, frame_y, by = "v_call", columns = TRUE, nthreads = 1)
  expect_identical(cross[c("from", "to", "from_id", "to_id")], data.frame(
    from = c(1L, 1L, 2L, 2L, 3L), to = c(1L, 2L, 1L, 2L, 1L),
    from_id = c("q1", "q1", "q2", "q2", "q3"), to_id = c("t1", "t2", "t1", "t2", "t1")))
  star <- sequence_pairs(frame_x, frame_y, link = "star", nthreads = 1)
  expect_identical(star$from, c(1L, 1L, 3L, 4L, 4L))
  renamed <- sequence_pairs(data.frame(cdr3 = c("CASS", "CAST", NA)), sequence_column = "cdr3",
                            na = "drop")
  expect_identical(renamed, data.frame(from = 1L, to = 2L, distance = 1L))
  expect_identical(sequence_pairs("CASS"), data.frame(from = integer(), to = integer(),
                                                      distance = integer()))
  expect_identical(nrow(sequence_pairs(c("AB", "BA"), metric = "dl")), 1L)
  expect_identical(nrow(sequence_pairs(c("AB", "BA"), metric = "lv")), 0L)
})

test_that("bad arguments stop with messages that name them", {
  frame <- data.frame(junction_aa = c("CASS", "CAST"), v_call = c("V1", "V1"))
  cases <- list(
    list(list(c("A", "B"), link = "stars"),
         "`link` must be one of \"all\" or \"star\", not \"stars\"."),
    list(list(c("A", "B"), metric = "jw"), paste(
      "`metric` must be one of \"levenshtein\", \"hamming\", \"damerau\", \"nw\", or \"sw\",",
      "not \"jw\".")),
    list(list(c("A", "B"), metric = "osa"), paste(
      "`metric` \"osa\" (optimal string alignment, the restricted Damerau distance) is not",
      "offered; use \"damerau\" for the unrestricted Damerau-Levenshtein distance.")),
    list(list(c("A", "B"), na = "keep"), "`na` must be one of \"error\" or \"drop\", not \"keep\"."),
    list(list(c("A", "B"), max_distance = 2, max_fraction = 0.2),
         "Give `max_distance` or `max_fraction`, not both."),
    list(list(c("A", "B"), max_fraction = 1),
         "`max_fraction` must be a number from 0 up to, but not including, 1."),
    list(list(c("A", "B"), max_distance = 1.5), "`max_distance` must be a whole number, 0 or more."),
    list(list(c("A", "B"), max_distance = -1), "`max_distance` must be a whole number, 0 or more."),
    list(list(c("A", NA, "B", NA)),
         "`x` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out."),
    list(list(c("A", "B"), c("A", NA)),
         "`y` has an NA sequence at position 2; use `na = \"drop\"` to leave NA sequences out."),
    list(list(1:3), "`x` must be a character vector or a factor of sequences, not an integer vector."),
    list(list(frame, by = "j_call"), "Column `j_call` named in `by` not found in `x`."),
    list(list(frame, data.frame(junction_aa = "CASS"), by = "v_call"),
         "Column `v_call` named in `by` not found in `y`."),
    list(list(frame, sequence_column = "cdr3"), "Column `cdr3` not found in `x`."),
    list(list(frame, by = c("v_call", "v_call", "v_call")),
         "`by` must name one or two columns, not 3."),
    list(list(c("A", "B"), by = c("V1", "V2", "V3")),
         "`by` must hold one label per sequence (2), not 3."),
    list(list(c("A", "B"), progress = "yes"), "`progress` must be `TRUE`, `FALSE` or `NULL`."),
    list(list(c("A", "B"), columns = NA), "`columns` must be `TRUE` or `FALSE`."),
    list(list(c("A", "B"), nthreads = 0), "`nthreads` must be a positive whole number or `NULL`."),
    list(list(c("A", "B"), metric = "nw", subst_matrix = diag(2)),
         "`subst_matrix` must be `NULL` or a numeric matrix whose row names are the residues.")
  )
  for (case in cases) {
    expect_error(do.call(sequence_pairs, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("a result that cannot fit stops before the search, with the estimated rows", {
  expect_error(sequence_pairs(rep("CASS", 70000), nthreads = 1), paste(
    "The result would have at least 2,449,965,000 rows (identical sequences), more than the",
    "2,147,483,647 a data frame can hold"), fixed = TRUE)
  withr::local_options(Quorvel.memory_limit = 1000)
  expect_error(sequence_pairs(rep("CASS", 20), nthreads = 1),
               "at least 190 rows (identical sequences), about 6.08 kB, more than the 1 kB",
               fixed = TRUE)
  expect_identical(nrow(sequence_pairs(rep("CASS", 20), link = "star", nthreads = 1)), 19L)
  expect_error(sequence_pairs(rep("CASS", 6), rep("CASS", 6), nthreads = 1),
               "at least 36 rows (identical sequences in `x` and `y`)", fixed = TRUE)
  expect_error(sequence_pairs(rep("CASS", 6), c("CASS", rep("CAST", 6)), nthreads = 1),
               "at least 42 rows (copies of the pairs)", fixed = TRUE)
})

test_that("every function leaves the thread count it found", {
  before <- Quorvel:::thread_setting(0L)
  on.exit(Quorvel:::thread_setting(before))
  Quorvel:::thread_setting(1L)
  calls <- list(
    pairs = function(n) sequence_pairs(xs, ys, na = "drop", nthreads = n),
    clusters = function(n) sequence_clusters(xs, na = "drop", nthreads = n),
    graph = function(n) sequence_graph(xs, na = "drop", nthreads = n),
    adjacency = function(n) sequence_adjacency(xs, na = "drop", nthreads = n),
    failing = function(n) try(sequence_pairs(xs, nthreads = n), silent = TRUE)
  )
  skip_if_not_installed("igraph")
  skip_if_not_installed("Matrix")
  for (name in names(calls)) {
    calls[[name]](2)
    expect_identical(Quorvel:::thread_setting(0L), 1L, info = name)
  }
})
