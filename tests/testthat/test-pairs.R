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
    keep <- keep & !is.na(a) & !is.na(b) & a == b # an NA label matches none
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
  skip_on_cran()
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

# Every pair of x against y within a fraction of the longer length, straight from the oracle.
cross_oracle <- function(x, y, metric, fraction) {
  bx <- oracle_texts(x)
  by <- oracle_texts(y)
  grid <- expand.grid(to = seq_along(y), from = seq_along(x))
  d <- mapply(function(i, j) {
    a <- bx[[i]]
    b <- by[[j]]
    m <- max(length(a), length(b))
    if (m == 0 || (metric == "hamming" && length(a) != length(b))) return(Inf)
    d <- oracle_distance(a, b, metric, NULL)
    if (d <= trunc(m * fraction + 1e-9)) d else Inf
  }, grid$from, grid$to)
  keep <- is.finite(d)
  data.frame(from = grid$from[keep], to = grid$to[keep], distance = as.integer(d[keep]))
}

test_that("queries longer than their targets, and target lengths held once, lose no pair", {
  # A fractional limit grows with the longer text of a pair, here the query; a length that
  # only one target sequence has gets no Hamming index of its own.
  cases <- list(
    list("fraction, query longer", list("AAAAAAAAAAAA", c("AAAAAAAAA", "CC"),
                                        max_fraction = 0.25), 1L, 3L),
    list("damerau, query longer", list("ACDEFGHIKLMN", "ACEDFGHIKL", metric = "damerau",
                                       max_fraction = 0.25), 1L, 3L),
    list("hamming, one target of the length", list("CASS", c("CAST", "CASSS"),
                                                   metric = "hamming"), 1L, 1L)
  )
  for (case in cases) {
    expect_identical(do.call(sequence_pairs, c(case[[2]], nthreads = 1)),
                     data.frame(from = 1L, to = case[[3]], distance = case[[4]]),
                     info = case[[1]])
  }
  long <- random_sequences(50, c("A", "C", "D"), seed = 31, max_length = 14, p_na = 0)
  short <- c(long[1:3], random_sequences(40, c("A", "C", "D"), seed = 32, max_length = 6,
                                         p_na = 0))
  for (metric in c("levenshtein", "hamming", "damerau")) for (fraction in c(0.2, 0.34)) {
    for (threads in 1:2) for (swap in c(FALSE, TRUE)) {
      x <- if (swap) short else long
      y <- if (swap) long else short
      expect_identical(sequence_pairs(x, y, max_fraction = fraction, metric = metric,
                                      nthreads = threads),
                       cross_oracle(x, y, metric, fraction),
                       info = sprintf("%s, fraction %g, %d threads, %s", metric, fraction,
                                      threads, if (swap) "short queries" else "long queries"))
    }
  }
})

test_that("texts either side of 64 residues are checked alike", {
  # Texts of up to 64 residues are checked against others a word at a time, longer ones by the
  # band of the table; pairs across the two, and limits past the length gap, must agree with
  # the plain edit distance.
  set.seed(41)
  edit <- function(s) {
    chars <- strsplit(s, "")[[1]]
    for (e in seq_len(sample(1:3, 1))) {
      at <- sample.int(length(chars), 1)
      chars <- switch(sample(3, 1), replace(chars, at, sample(c("A", "C", "D"), 1)),
                      append(chars, sample(c("A", "C", "D"), 1), at), chars[-at])
    }
    paste(chars, collapse = "")
  }
  seeds <- vapply(sample(61:67, 10, replace = TRUE),
                  function(n) paste(sample(c("A", "C", "D"), n, TRUE), collapse = ""), "")
  x <- c(seeds, vapply(sample(seeds, 50, replace = TRUE), edit, ""))
  d <- utils::adist(x)
  for (limit in 1:3) {
    keep <- which(upper.tri(d) & d <= limit, arr.ind = TRUE)
    want <- data.frame(from = keep[, 1], to = keep[, 2], distance = as.integer(d[keep]))
    want <- want[order(want$from, want$to), ]
    rownames(want) <- NULL
    expect_gt(nrow(want), 10)
    for (threads in 1:2) {
      expect_identical(sequence_pairs(x, max_distance = limit, nthreads = threads), want,
                       info = sprintf("one set, limit %d, %d threads", limit, threads))
    }
    cross <- which(d[1:30, 31:60] <= limit, arr.ind = TRUE)
    want <- data.frame(from = cross[, 1], to = cross[, 2],
                       distance = as.integer(d[1:30, 31:60][cross]))
    want <- want[order(want$from, want$to), ]
    rownames(want) <- NULL
    expect_identical(sequence_pairs(x[1:30], x[31:60], max_distance = limit, nthreads = 2), want,
                     info = sprintf("x against y, limit %d", limit))
  }
})

test_that("a position with thousands of partners keeps its rows in order", {
  # More rows of one lower position than a thread sorts in its own room go through the shared
  # room after the region.
  x <- c(rep("CASS", 4200), "CAST", "CASS")
  want <- data.frame(from = 1L, to = 2:4202, distance = c(rep(0L, 4199), 1L, 0L))
  for (threads in 1:2) {
    expect_identical(sequence_pairs(x, link = "star", nthreads = threads), want)
  }
})

test_that("files give what the same tables read into R give", {
  dir <- withr::local_tempdir()
  table_of <- function(seqs, seed) {
    set.seed(seed)
    n <- length(seqs)
    data.frame(sequence_id = paste0("s", seed, "_", seq_len(n)), junction_aa = seqs,
               v_call = sample(c("V1", "V2"), n, TRUE), j_call = sample(c("J1", "J2"), n, TRUE))
  }
  path_x <- file.path(dir, "x.tsv")
  path_y <- file.path(dir, "y.tsv.gz")
  utils::write.table(table_of(xs[!is.na(xs)], 1), path_x, sep = "\t", quote = FALSE,
                     row.names = FALSE)
  gz <- gzfile(path_y, "w")
  utils::write.table(table_of(ys[!is.na(ys)], 2), gz, sep = "\t", quote = FALSE,
                     row.names = FALSE)
  close(gz)
  # every column in the order of the file, as the clusters of a file keep them
  read_back <- function(path) {
    read_sequences(path, column = "sequence_id", labels = c("junction_aa", "v_call", "j_call"),
                   nthreads = 1)
  }
  frame_x <- read_back(path_x)
  frame_y <- read_back(path_y)
  settings <- list(
    list(label = "one set", by = NULL, link = "all", columns = FALSE),
    list(label = "one set, labels, star", by = c("v_call", "j_call"), link = "star",
         columns = TRUE),
    list(label = "one label, columns", by = "v_call", link = "all", columns = TRUE)
  )
  for (s in settings) for (cross in c(FALSE, TRUE)) for (threads in 1:2) {
    info <- sprintf("%s, %s, %d threads", s$label, if (cross) "x against y" else "x", threads)
    args <- list(max_distance = 2, by = s$by, link = s$link, nthreads = threads)
    expect_identical(
      do.call(sequence_pairs, c(list(file = path_x, y_file = if (cross) path_y,
                                     columns = s$columns), args)),
      do.call(sequence_pairs, c(list(frame_x, if (cross) frame_y, columns = s$columns), args)),
      info = info)
    expect_identical(
      do.call(sequence_clusters, c(list(file = path_x, y_file = if (cross) path_y), args)),
      do.call(sequence_clusters, c(list(frame_x, if (cross) frame_y), args)), info = info)
  }
  cases <- list(
    list(list("A", file = path_x), "Give `x` or `file`, not both."),
    list(list(y_file = path_y), "Give `y_file` together with `file`."),
    list(list(file = path_x, y = "A"), "With `file`, give the target set as `y_file`, not `y`."),
    list(list(), "Give `x` or `file`."),
    list(list(file = path_x, by = "d_call"), sprintf(paste0(
      "Column `d_call` named in `by` not found in the header of `file` ('%s').\n",
      "i The header has \"sequence_id\", \"junction_aa\", \"v_call\", and \"j_call\"."),
      path_x)),
    list(list(file = path_x, y_file = path_y, by = list("V1")),
         "With `file`, `by` must name one or two columns."),
    list(list(file = path_x, sequence_column = "cdr3"), sprintf(
      "Column `cdr3` named in `sequence_column` not found in the header of `file` ('%s').",
      path_x)),
    list(list(file = file.path(dir, "absent.tsv")), "which is not an existing file.")
  )
  for (case in cases) {
    expect_error(do.call(sequence_pairs, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("a progress bar may be asked for outside an interactive session", {
  withr::local_options(cli.progress_show_after = 0)
  x <- random_sequences(1200, oracle_amino_acids, seed = 41, max_length = 16, p_na = 0)
  shown <- character()
  quietly <- function(expr) {
    withCallingHandlers(expr, message = function(m) {
      shown <<- c(shown, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  }
  for (y in list(NULL, x[1:300])) {
    want <- sequence_pairs(x, y, metric = "nw", max_distance = 40, nthreads = 2)
    got <- quietly(sequence_pairs(x, y, metric = "nw", max_distance = 40, progress = TRUE,
                                  unknown = "ignore", nthreads = 2))
    expect_identical(got, want)
  }
  # Whatever was drawn reached R as messages, and only the bar's.
  expect_true(all(grepl("Searching pairs", shown)))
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
      "`metric` must be one of \"levenshtein\", \"hamming\", \"damerau\", \"nw\", \"sw\",",
      "\"tcrdist\", or \"alignment\", not \"jw\".")),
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
    list(list(1:3), paste("`x` must be a character vector, a factor or a data frame of sequences,",
                          "not an integer vector.")),
    list(list(data.frame(junction_aa = 1:2)), paste(
      "`x$junction_aa` must be a character vector or a factor of sequences, not an integer",
      "vector.")),
    list(list(frame, by = "j_call"), "Column `j_call` named in `by` not found in `x`."),
    list(list(frame, data.frame(junction_aa = "CASS"), by = "v_call"),
         "Column `v_call` named in `by` not found in `y`."),
    list(list(frame, sequence_column = "cdr3"),
         "Column `cdr3` named in `sequence_column` not found in `x`."),
    list(list(frame, sequence_column = ""), "`sequence_column` must be one column name."),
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
  # 190 rows at the engine's bytes a row (48: 9.12 kB) against a limit of 1000 bytes.
  withr::local_options(Quorvel.memory_limit = 1000)
  need <- sprintf("%.3g kB", 190 * metric_table_cpp()$edge_row_bytes / 1000)
  expect_error(sequence_pairs(rep("CASS", 20), nthreads = 1),
               paste0("at least 190 rows (identical sequences), about ", need,
                      ", more than the 1 kB"),
               fixed = TRUE)
  expect_identical(nrow(sequence_pairs(rep("CASS", 20), link = "star", nthreads = 1)), 19L)
  expect_error(sequence_pairs(rep("CASS", 6), rep("CASS", 6), nthreads = 1),
               "at least 36 rows (identical sequences in `x` and `y`)", fixed = TRUE)
  expect_error(sequence_pairs(rep("CASS", 6), c("CASS", rep("CAST", 6)), nthreads = 1),
               "at least 42 rows (copies of the pairs)", fixed = TRUE)
})

test_that("the rows of identical sequences across x and y are estimated whichever set is larger", {
  withr::local_options(Quorvel.memory_limit = 1000)
  x <- c(rep("CASS", 3), rep("CAST", 2), "CAR")
  y <- c(rep("CASS", 4), "CAW", rep("CAST", 5), "CAR", "CAY", "CAR")
  # 3 x 4 + 2 x 5 + 1 x 2 rows, more than the 20 or so that 1 kB holds; the smaller set is looked
  # up in the larger one's keys, or the other way round.
  for (sets in list(list(x, y), list(y, x))) {
    expect_error(sequence_pairs(sets[[1]], sets[[2]], nthreads = 2),
                 "at least 24 rows (identical sequences in `x` and `y`)", fixed = TRUE)
  }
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

test_that("a column name given as y is an error that points to sequence_column", {
  x <- data.frame(cdr3 = c("CASS", "CAST"))
  err <- tryCatch(sequence_pairs(x, "cdr3", nthreads = 1), error = identity)
  expect_identical(cli::ansi_strip(conditionMessage(err)), paste0(
    "`y` is \"cdr3\", a column of `x`, taken as one target sequence.\n",
    "i Name the column of sequences with `sequence_column = \"cdr3\"`."))
})
