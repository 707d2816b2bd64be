# TCRdist and the affine-gap alignment distance: the oracles of helper-field-oracle.R against
# known values and Biostrings, the searches against the oracles on random sets full of near
# pairs (every pair within the limit found, at 1 and 2 threads, in one set and query against
# target), and the arguments that set them.

test_that("TCRdist gives the known value and the edge cases of its definition", {
  expect_identical(oracle_tcrdist("CASRTGTVYEQYF", "CASSTLDRVYNSPLHF", dist_weight = 1,
                                  gap_penalty = 4), 40)
  got <- sequence_pairs(c("CASRTGTVYEQYF", "CASSTLDRVYNSPLHF"), max_distance = 40,
                        metric = "tcrdist", metric_options = list(dist_weight = 1, gap_penalty = 4),
                        nthreads = 1)
  expect_identical(got, data.frame(from = 1L, to = 2L, distance = 40))
  # Each case: two sequences, the options, and the distance worked out by hand.
  cases <- list(
    list("equal lengths, trims skipped", "CASSLGQ", "WWSSLWW", list(), 0),
    list("equal lengths, one mismatch", "CASSLGQYF", "CASSIGQYF", list(), 3 * 2),
    list("shorter than both trims", "CAS", "CASSLG", list(), 12 * 3),
    list("no trims", "A", "W", list(ntrim = 0, ctrim = 0, dist_weight = 1), 4),
    list("gap after the middle of 7", "CASSLGF", "CASSWLGF", list(dist_weight = 1), 12),
    list("fixed gap position", "CASSAGQYF", "CASSLGQYFF",
         list(fixed_gappos = TRUE, dist_weight = 1, gap_penalty = 1), 4 + 4 + 4 + 1),
    list("residue outside the matrix", "CASaLF", "CASWLF", list(dist_weight = 1), 4)
  )
  for (case in cases) {
    want <- case[[5]]
    expect_identical(do.call(oracle_tcrdist, c(list(case[[2]], case[[3]]), case[[4]])), want,
                     info = case[[1]])
    got <- sequence_pairs(c(case[[2]], case[[3]]), max_distance = want, metric = "tcrdist",
                          metric_options = case[[4]], unknown = "ignore", nthreads = 1)
    expect_identical(got$distance, want, info = case[[1]])
    if (want > 0) {
      none <- sequence_pairs(c(case[[2]], case[[3]]), max_distance = want - 0.5,
                             metric = "tcrdist", metric_options = case[[4]], unknown = "ignore",
                             nthreads = 1)
      expect_identical(nrow(none), 0L, info = case[[1]])
    }
  }
})

test_that("the alignment oracle agrees with Biostrings", {
  skip_if_not_installed("Biostrings")
  x <- field_sequences(40, 11)
  x <- x[nzchar(x) & !grepl("a", x)]
  pairs <- utils::combn(length(x), 2)[, 1:120]
  for (gaps in list(c(-11, -11), c(-10, -1), c(-4, 0))) {
    ours <- mapply(function(i, k) oracle_gotoh(x[i], x[k], open = gaps[1], extend = gaps[2]),
                   pairs[1, ], pairs[2, ])
    theirs <- Biostrings::pairwiseAlignment(
      Biostrings::AAStringSet(x[pairs[1, ]]), Biostrings::AAStringSet(x[pairs[2, ]]),
      substitutionMatrix = Quorvel::BLOSUM62, gapOpening = gaps[2] - gaps[1],
      gapExtension = -gaps[2], type = "global", scoreOnly = TRUE
    )
    expect_equal(ours, theirs, info = paste(gaps, collapse = " "))
  }
})

test_that("the alignment distance is the oracle's on hand cases", {
  expect_identical(oracle_alignment("CASS", "CASS"), 0)
  # CASS scores 9 + 4 + 4 + 4 = 21 against itself, CASSL 25; one gap of 1 costs 11.
  expect_identical(oracle_alignment("CASS", "CASSL"), 11)
  got <- sequence_pairs(c("CASS", "CASSL", "CASS"), max_distance = 11, metric = "alignment",
                        nthreads = 1)
  expect_identical(got, data.frame(from = c(1L, 1L, 2L), to = c(2L, 3L, 3L),
                                   distance = c(11, 0, 11)))
  # With -10 and -1, a gap of 2 costs 11: CASS against CASSLL.
  got <- sequence_pairs(c("CASS", "CASSLL"), max_distance = 20, metric = "alignment",
                        gap_open = -10, gap_extend = -1, nthreads = 1)
  expect_identical(got$distance, oracle_alignment("CASS", "CASSLL", open = -10, extend = -1))
  expect_identical(got$distance, 11)
})

# The search under `metric` against the brute force on one set and on a query against target,
# at 1 and 2 threads, with identical rows at both.
expect_exact_search <- function(x, y, threshold, metric, distances, ...) {
  want <- oracle_field_pairs(x, y, threshold, distances)
  one <- sequence_pairs(x, y, max_distance = threshold, metric = metric, nthreads = 1,
                        unknown = "ignore", ...)
  two <- sequence_pairs(x, y, max_distance = threshold, metric = metric, nthreads = 2,
                        unknown = "ignore", ...)
  info <- sprintf("%s within %s, %s", metric, threshold, if (is.null(y)) "one set" else "x vs y")
  expect_identical(one, two, info = info)
  expect_equal(one, want, info = info)
  nrow(want)
}

test_that("the TCRdist search finds every pair the brute force finds", {
  x <- field_sequences(120, 21)
  y <- field_sequences(70, 22)
  y[1:20] <- x[sample.int(120, 20)]
  options <- list(
    list(),
    list(dist_weight = 1, gap_penalty = 4),
    list(fixed_gappos = TRUE, ntrim = 1, ctrim = 0),
    list(gap_penalty = 0, dist_weight = 2),
    list(dist_weight = 0.5, gap_penalty = 7.5, ntrim = 0, ctrim = 5)
  )
  for (o in options) {
    distance <- function(a, b) do.call(oracle_tcrdist, c(list(a, b), o))
    within_x <- oracle_field_matrix(x, NULL, distance)
    x_vs_y <- oracle_field_matrix(x[1:50], y, distance)
    for (threshold in c(0, 12, 24, 40.5)) {
      found <- expect_exact_search(x, NULL, threshold, "tcrdist", within_x, metric_options = o)
      if (threshold >= 24) expect_gt(found, 30)
      expect_exact_search(x[1:50], y, threshold, "tcrdist", x_vs_y, metric_options = o)
    }
  }
})

test_that("the alignment search finds every pair the brute force finds", {
  skip_on_cran()
  x <- field_sequences(50, 31)
  y <- field_sequences(30, 32)
  y[1:10] <- x[sample.int(50, 10)]
  small <- matrix(c(5, -2, 0, -2, 6, -1, 0, -1, 4), 3, 3,
                  dimnames = list(c("A", "C", "S"), c("A", "C", "S")))
  scorings <- list(
    list(),
    list(gap_open = -10, gap_extend = -1),
    list(gap_open = -3, gap_extend = 0),
    # A matrix where a residue scores more against another than against itself (C, S).
    list(subst_matrix = small, gap_open = -5, gap_extend = -2)
  )
  for (s in scorings) {
    m <- s$subst_matrix %||% Quorvel::BLOSUM62
    open <- s$gap_open %||% -11
    extend <- s$gap_extend %||% -11
    self <- function(a) oracle_gotoh(a, a, m, open, extend)
    distance <- function(a, b, self_a, self_b) {
      min(self_a, self_b) - oracle_gotoh(a, b, m, open, extend)
    }
    within_x <- oracle_field_matrix(x, NULL, distance, self)
    x_vs_y <- oracle_field_matrix(x[1:25], y, distance, self)
    for (threshold in c(0, 15, 40)) {
      found <- expect_exact_search(x, NULL, threshold, "alignment", within_x,
                                   subst_matrix = s$subst_matrix, gap_open = s$gap_open %||% -11,
                                   gap_extend = s$gap_extend %||% -11)
      if (threshold >= 40 && is.null(s$subst_matrix)) expect_gt(found, 30)
      expect_exact_search(x[1:25], y, threshold, "alignment", x_vs_y,
                          subst_matrix = s$subst_matrix, gap_open = s$gap_open %||% -11,
                          gap_extend = s$gap_extend %||% -11)
    }
  }
})

test_that("the networks of the field distances are those of their pairs", {
  x <- field_sequences(60, 41)
  pairs <- sequence_pairs(x, max_distance = 24, metric = "tcrdist", unknown = "ignore",
                          nthreads = 2)
  expect_type(pairs$distance, "double")
  clusters <- sequence_clusters(x, max_distance = 24, metric = "tcrdist", unknown = "ignore",
                                nthreads = 2)
  # The components of the pairs, by propagating the smallest member.
  component <- seq_along(x)
  repeat {
    low <- pmin(component[pairs$from], component[pairs$to])
    before <- component
    for (r in seq_along(low)) {
      component[pairs$from[r]] <- min(component[pairs$from[r]], low[r])
      component[pairs$to[r]] <- min(component[pairs$to[r]], low[r])
    }
    if (identical(before, component)) break
  }
  expect_gt(nrow(pairs), 10)
  expect_identical(match(clusters$cluster, clusters$cluster), match(component, component))
  skip_if_not_installed("Matrix")
  a <- sequence_adjacency(x, max_distance = 30, metric = "alignment", unknown = "ignore",
                          value = "distance", nthreads = 2)
  p <- sequence_pairs(x, max_distance = 30, metric = "alignment", unknown = "ignore",
                      nthreads = 2)
  expect_identical(as.numeric(a[cbind(p$from, p$to)]), p$distance)
})

test_that("clusters of the field distances, one set and query against target, are their pairs' components", {
  skip_if_not_installed("igraph")
  x <- field_sequences(80, 43)
  y <- c(x[c(2, 5, 9)], field_sequences(20, 44))
  for (metric in c("tcrdist", "alignment")) for (cross in c(FALSE, TRUE)) {
    limit <- if (metric == "tcrdist") 24 else 15
    yy <- if (cross) y
    pairs <- sequence_pairs(x, yy, max_distance = limit, metric = metric, unknown = "ignore",
                            nthreads = 2)
    to <- if (cross) pairs$to + length(x) else pairs$to
    n <- length(x) + length(yy)
    g <- igraph::make_graph(rbind(pairs$from, to), n = n, directed = FALSE)
    want <- igraph::components(g)$membership
    for (threads in c(1L, 2L)) {
      cl <- sequence_clusters(x, yy, max_distance = limit, metric = metric, unknown = "ignore",
                              nthreads = threads)
      expect_identical(match(cl$cluster, cl$cluster), match(want, want),
                       info = paste(metric, cross, threads))
    }
  }
})

test_that("the arguments of the field distances are checked", {
  x <- c("CASSLGQ", "CASSLGE")
  cases <- list(
    list(list(metric = "tcrdist"), "Give `max_distance` with `metric = \"tcrdist\"`"),
    list(list(metric = "alignment", max_fraction = 0.1), "`max_fraction` is not offered"),
    list(list(metric = "tcrdist", max_distance = -1), "must be a number, 0 or more"),
    list(list(metric = "tcrdist", max_distance = 12, metric_options = list(weight = 1)),
         "unknown option \"weight\""),
    list(list(metric = "tcrdist", max_distance = 12, metric_options = list(ntrim = 1.5)),
         "`metric_options$ntrim` must be a whole number"),
    list(list(metric = "tcrdist", max_distance = 12, metric_options = list(dist_weight = -1)),
         "`metric_options$dist_weight` must be a finite number"),
    list(list(metric = "tcrdist", max_distance = 12, metric_options = list(fixed_gappos = NA)),
         "`metric_options$fixed_gappos` must be"),
    list(list(metric = "levenshtein", metric_options = list(ntrim = 1)),
         "is for `metric = \"tcrdist\"`"),
    list(list(metric = "alignment", max_distance = 12, gap_open = 2),
         "`gap_open` must be 0 or less"),
    list(list(metric = "tcrdist", max_distance = 12,
              subst_matrix = matrix(c(1, 5, 5, 1), 2, dimnames = list(c("A", "C"), c("A", "C")))),
         "scores C/A 5"),
    list(list(metric = "alignment", max_distance = 12,
              subst_matrix = matrix(c(4, 1, -1, 4), 2, dimnames = list(c("A", "C"), c("A", "C")))),
         "scores C/A 1 but A/C -1: under \"alignment\" the matrix must be symmetric"),
    list(list(metric = "tcrdist", max_distance = 12,
              subst_matrix = matrix(c(4, 1, 2, 4), 2, dimnames = list(c("A", "C"), NULL))),
         "scores C/A 1 but A/C 2: under \"tcrdist\" the matrix must be symmetric"),
    list(list(metric = "tcrdist", max_distance = 12, shards = 2),
         "cannot split the search into shards")
  )
  for (case in cases) {
    expect_error(do.call(sequence_pairs, c(list(x), case[[1]])), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
  expect_error(shard_plan(x, max_distance = 12, metric = "tcrdist"), "shard_plan", fixed = TRUE)
  expect_error(repertoire_overlap(list(a = x, b = x), max_distance = 12, metric = "alignment"),
               "cannot count overlaps", fixed = TRUE)
})

test_that("receptors of two chains pair by the weighted sum of their chain distances", {
  alpha <- field_sequences(50, 51)
  beta <- field_sequences(50, 52)
  # Receptors that share one chain and differ a little in the other.
  beta[26:50] <- beta[seeded(53, sample.int(25, 25, TRUE))]
  receptors <- data.frame(cdr3_alpha = alpha, cdr3_beta = beta)
  chain <- function(column) oracle_field_matrix(receptors[[column]], NULL, oracle_tcrdist)
  a <- chain("cdr3_alpha")
  b <- chain("cdr3_beta")
  both_empty <- function(v) outer(!nzchar(v), !nzchar(v), `&`)
  a[both_empty(alpha)] <- Inf
  b[both_empty(beta)] <- Inf
  cases <- list(list(weights = NULL, combine = "sum", limit = 36),
                list(weights = c(1, 2), combine = "sum", limit = 48),
                list(weights = NULL, combine = "each", limit = 24))
  for (case in cases) {
    w <- case$weights %||% c(1, 1)
    total <- w[1] * a + w[2] * b
    keep <- if (case$combine == "sum") total <= case$limit
            else a <= case$limit & b <= case$limit
    at <- which(keep & upper.tri(keep), arr.ind = TRUE)
    want <- data.frame(from = as.integer(at[, 1]), to = as.integer(at[, 2]), distance = total[at])
    want <- want[order(want$from, want$to), ]
    rownames(want) <- NULL
    got <- sequence_pairs(receptors, max_distance = case$limit, metric = "tcrdist",
                          sequence_column = c("cdr3_alpha", "cdr3_beta"), weights = case$weights,
                          combine = case$combine, unknown = "ignore", nthreads = 2)
    expect_equal(got, want, info = case$combine)
    expect_gt(nrow(got), 5)
  }
  # An NA chain follows `na`.
  receptors$cdr3_beta[3] <- NA
  expect_error(sequence_pairs(receptors, max_distance = 24, metric = "tcrdist",
                              sequence_column = c("cdr3_alpha", "cdr3_beta"), unknown = "ignore"),
               "cdr3_beta", fixed = TRUE)
  dropped <- sequence_pairs(receptors, max_distance = 36, metric = "tcrdist", na = "drop",
                            sequence_column = c("cdr3_alpha", "cdr3_beta"), unknown = "ignore")
  expect_false(any(c(dropped$from, dropped$to) == 3L))
  expect_error(sequence_pairs(receptors, max_distance = 24, metric = "tcrdist", weights = 0,
                              sequence_column = c("cdr3_alpha", "cdr3_beta")),
               "`weights` must be 2 positive numbers", fixed = TRUE)
})

# The brute-force pairs of receptors of several columns: `chains` holds each column's distance
# matrix (x against itself, upper triangle, or x against y), `usable` whether both receptors
# of each cell hold that chain (no NA, not empty in both).
oracle_chain_pairs <- function(chains, usable, weights, combine, limit, one_set) {
  total <- Reduce(`+`, Map(`*`, weights, chains))
  keep <- Reduce(`&`, usable)
  keep <- keep & if (combine == "sum") total <= limit
                 else Reduce(`&`, lapply(chains, function(d) d <= limit))
  if (one_set) keep <- keep & upper.tri(keep)
  at <- which(keep, arr.ind = TRUE)
  out <- data.frame(from = as.integer(at[, 1]), to = as.integer(at[, 2]), distance = total[at])
  out <- out[order(out$from, out$to), , drop = FALSE]
  rownames(out) <- NULL
  out
}

test_that("several chains: one searched, the others computed, give the brute force's pairs", {
  skip_on_cran()
  skip_if_not_installed("igraph")
  skip_if_not_installed("Matrix")
  n <- 60
  beta <- field_sequences(n, 61)
  alpha <- field_sequences(n, 62)
  # Receptors that share one chain and differ a little in the other, CDR1 / CDR2 loops of a
  # few V genes, one missing chain and one receptor whose alpha is empty.
  picks <- seeded(63, list(alpha = sample.int(30, 15, TRUE), beta = sample.int(45, 15, TRUE),
                           cdr1 = sample.int(4, n, TRUE), y = sample.int(n, 15)))
  alpha[31:45] <- alpha[picks$alpha]
  beta[46:60] <- beta[picks$beta]
  loops <- c("MNHEY", "SQNKY", "LNHDA", "MDHEN")
  cdr1 <- loops[picks$cdr1]
  alpha[7] <- NA
  alpha[12] <- ""
  receptors <- data.frame(cdr3_beta = beta, cdr3_alpha = alpha, cdr1 = cdr1)
  y <- receptors[c(2, 8, 31, 47, 50, picks$y), ]
  y$cdr3_beta[3] <- substr(y$cdr3_beta[3], 1, nchar(y$cdr3_beta[3]) - 1)
  loop <- list(dist_weight = 1, gap_penalty = 4, ntrim = 0L, ctrim = 0L, fixed_gappos = TRUE)
  cases <- list(
    list(metric = "tcrdist", columns = c("cdr3_beta", "cdr3_alpha"), weights = NULL,
         combine = "sum", limit = 48, options = NULL),
    # The second column has the larger weight: it is the one searched.
    list(metric = "tcrdist", columns = c("cdr3_beta", "cdr3_alpha"), weights = c(1, 2),
         combine = "sum", limit = 60, options = NULL),
    list(metric = "tcrdist", columns = c("cdr3_beta", "cdr3_alpha"), weights = c(0.5, 1.5),
         combine = "each", limit = 36, options = NULL),
    list(metric = "tcrdist", columns = c("cdr3_beta", "cdr3_alpha", "cdr1"), weights = NULL,
         combine = "sum", limit = 54, options = list(NULL, NULL, loop)),
    list(metric = "alignment", columns = c("cdr3_beta", "cdr3_alpha"), weights = c(1, 1),
         combine = "sum", limit = 40, options = NULL),
    list(metric = "levenshtein", columns = c("cdr3_alpha", "cdr3_beta"), weights = c(1, 1),
         combine = "each", limit = 3, options = NULL)
  )
  column_distance <- function(metric, options) {
    switch(metric,
      tcrdist = function(a, b) do.call(oracle_tcrdist, c(list(a, b), options)),
      alignment = oracle_alignment,
      levenshtein = function(a, b) drop(utils::adist(a, b)))
  }
  for (case in cases) for (cross in c(FALSE, TRUE)) {
    xx <- if (cross) receptors[1:40, ] else receptors
    yy <- if (cross) y
    chains <- list()
    usable <- list()
    for (k in seq_along(case$columns)) {
      column <- case$columns[k]
      a <- xx[[column]]
      b <- if (cross) yy[[column]] else a
      options <- if (!is.null(case$options)) case$options[[k]]
      d <- matrix(Inf, length(a), length(b))
      for (i in seq_along(a)) for (j in seq_along(b)) {
        if ((!cross && j <= i) || is.na(a[i]) || is.na(b[j])) next
        d[i, j] <- column_distance(case$metric, options)(a[i], b[j])
      }
      chains[[k]] <- d
      usable[[k]] <- outer(!is.na(a), !is.na(b), `&`) &
        outer(nzchar(a) | is.na(a), nzchar(b) | is.na(b), `|`)
    }
    limit <- case$limit
    want <- oracle_chain_pairs(chains, usable, case$weights %||% rep(1, length(case$columns)),
                               case$combine, limit, !cross)
    info <- paste(case$metric, case$combine, paste(case$weights, collapse = "/"), cross)
    call <- function(fun, threads, ...) {
      fun(xx, yy, max_distance = limit, metric = case$metric, sequence_column = case$columns,
          weights = case$weights, combine = case$combine, metric_options = case$options,
          na = "drop", unknown = "ignore", nthreads = threads, ...)
    }
    got <- call(sequence_pairs, 1L)
    expect_equal(got[names(want)], want, info = info)
    expect_identical(call(sequence_pairs, 2L), got, info = info)
    expect_gt(nrow(got), 3, label = info)
    # The networks are those of the pairs: the clusters are their components (NA for the
    # receptor of the missing chain), the graph and the matrix hold them as edges.
    to <- if (cross) got$to + nrow(xx) else got$to
    total <- nrow(xx) + if (cross) nrow(yy) else 0L
    g <- igraph::make_graph(rbind(got$from, to), n = total, directed = FALSE)
    want_cl <- igraph::components(g)$membership
    dropped <- which(is.na(c(xx$cdr3_alpha, if (cross) yy$cdr3_alpha)))
    for (threads in 1:2) {
      cl <- call(sequence_clusters, threads)
      expect_true(all(is.na(cl$cluster[dropped])), info = info)
      kept <- setdiff(seq_len(total), dropped)
      expect_identical(match(cl$cluster[kept], cl$cluster[kept]),
                       match(want_cl[kept], want_cl[kept]), info = info)
    }
    graph <- call(sequence_graph, 2L)
    expect_equal(igraph::ecount(graph), nrow(got), info = info)
    expect_equal(sort(igraph::E(graph)$distance), sort(got$distance), info = info)
    adjacency <- call(sequence_adjacency, 2L, value = "distance")
    expect_equal(sum(adjacency != 0) / if (cross) 1 else 2,
                 sum(got$distance != 0), info = info)
  }
  # Options of one column for every column; several columns refuse what they do not offer.
  expect_error(sequence_clusters(receptors, max_distance = 24, metric = "tcrdist",
                                 sequence_column = c("cdr3_beta", "cdr3_alpha"),
                                 max_fraction = 0.1),
               "are not offered", fixed = TRUE)
})

test_that("the TCRdist block scan agrees with the brute force at its edges", {
  skip_on_cran()
  # Buckets of more than one block (not a multiple of 32), entries met from the middle of a
  # block, windowed and plain buckets, caps exactly at the threshold, trims longer than the
  # texts, a table that scores other residues at the top (terms of 0), and caps too large for
  # the lanes (the exact check alone).
  kind <- Quorvel::BLOSUM62
  kind["I", "V"] <- kind["V", "I"] <- 4
  kind["F", "Y"] <- kind["Y", "F"] <- 4
  kind["S", "T"] <- kind["T", "S"] <- -9
  cases <- list(
    list(options = list(), thresholds = c(0, 3, 12, 23.9, 24, 27)),
    list(options = list(ntrim = 9, ctrim = 6), thresholds = c(0, 12, 24)),
    list(options = list(dist_weight = 1, gap_penalty = 4), thresholds = c(4, 8, 9)),
    list(options = list(fixed_gappos = TRUE, ntrim = 0, ctrim = 0), thresholds = c(12, 24)),
    list(options = list(dist_weight = 0.1, gap_penalty = 1), thresholds = c(26, 30)),
    list(options = list(), matrix = kind, thresholds = c(0, 6, 24))
  )
  sets <- list(window = field_block_sequences(110, 61),
               plain = field_block_sequences(110, 62, outside = 0.05))
  for (set in names(sets)) {
    x <- sets[[set]]
    y <- field_block_sequences(40, 63, lengths = c(11, 12, 13))
    for (cs in cases) {
      m <- cs$matrix %||% Quorvel::BLOSUM62
      distance <- function(a, b) do.call(oracle_tcrdist, c(list(a, b), cs$options, list(m = m)))
      within_x <- oracle_field_matrix(x, NULL, distance)
      x_vs_y <- oracle_field_matrix(y, x, distance)
      for (threshold in cs$thresholds) {
        found <- expect_exact_search(x, NULL, threshold, "tcrdist", within_x,
                                     metric_options = cs$options, subst_matrix = cs$matrix)
        if (threshold >= 24 && is.null(cs$matrix)) expect_gt(found, 100)
        expect_exact_search(y, x, threshold, "tcrdist", x_vs_y, metric_options = cs$options,
                            subst_matrix = cs$matrix)
      }
    }
  }
})

test_that("the alignment band bound and its block scan agree with the brute force", {
  skip_on_cran()
  # Thresholds below one gap's cost (equal lengths only), below two (lengths one apart in
  # blocks), and above (the scalar bound); residues outside the matrix raise the slack between
  # self scores and ceilings.
  scorings <- list(
    list(open = -11, extend = -11, thresholds = c(0, 10, 11, 20, 22, 33)),
    list(open = -10, extend = -1, thresholds = c(5, 10, 12))
  )
  sets <- list(window = field_block_sequences(70, 71, lengths = c(12, 13)),
               plain = field_block_sequences(70, 72, lengths = c(12, 13), outside = 0.05))
  for (set in names(sets)) {
    x <- sets[[set]]
    y <- field_block_sequences(25, 73, lengths = c(12, 13))
    for (s in scorings) {
      self <- function(a) oracle_gotoh(a, a, open = s$open, extend = s$extend)
      distance <- function(a, b, self_a, self_b) {
        min(self_a, self_b) - oracle_gotoh(a, b, open = s$open, extend = s$extend)
      }
      within_x <- oracle_field_matrix(x, NULL, distance, self)
      y_vs_x <- oracle_field_matrix(y, x, distance, self)
      for (threshold in s$thresholds) {
        found <- expect_exact_search(x, NULL, threshold, "alignment", within_x,
                                     gap_open = s$open, gap_extend = s$extend)
        if (threshold >= 20) expect_gt(found, 20)
        expect_exact_search(y, x, threshold, "alignment", y_vs_x, gap_open = s$open,
                            gap_extend = s$extend)
      }
    }
  }
})
