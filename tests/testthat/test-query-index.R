# A query set much smaller than its target is indexed itself and the target's sequences are
# searched against it; a larger one searches the target's index. Both must give every pair of
# the brute-force definition, in the same rows and order, with copies, empty strings, NA and
# labels on both sides, for link "all" and "star", at one and two threads.

target <- random_sequences(160, c("A", "C", "D"), seed = 71, max_length = 11)
# Queries: copies and near copies of target sequences, and a few of their own.
queries <- c(target[c(3, 3, 8, 20, 31, 44, 45, 60)],
             random_sequences(8, c("A", "C", "D"), seed = 72, max_length = 11))
set.seed(73)
query_gene <- sample(c("V1", "V2", NA), length(queries), replace = TRUE)
target_gene <- sample(c("V1", "V2", NA), length(target), replace = TRUE)

# Every query position against every target position, with the limit the search applies.
query_target_oracle <- function(x, y, metric, threshold, link, gx = NULL, gy = NULL) {
  bx <- oracle_texts(x)
  by <- oracle_texts(y)
  rows <- list()
  first_x <- !duplicated(paste(x, is.na(x), gx))
  first_y <- !duplicated(paste(y, is.na(y), gy))
  for (i in seq_along(x)) for (j in seq_along(y)) {
    if (is.na(x[i]) || is.na(y[j])) next
    if (!is.null(gx) && (is.na(gx[i]) || is.na(gy[j]) || gx[i] != gy[j])) next
    if (link == "star" && !(first_x[i] && first_y[j])) next
    a <- bx[[i]]
    b <- by[[j]]
    if (max(length(a), length(b)) == 0) next
    if (metric == "hamming" && length(a) != length(b)) next
    limit <- oracle_limit(threshold, length(a), length(b), "none")
    d <- oracle_distance(a, b, metric, NULL)
    if (d <= limit) rows[[length(rows) + 1L]] <- c(i, j, d)
  }
  m <- matrix(unlist(rows), ncol = 3, byrow = TRUE)
  data.frame(from = as.integer(m[, 1]), to = as.integer(m[, 2]), distance = as.integer(m[, 3]))
}

test_that("few queries against a large target give the pairs of the definition", {
  cases <- expand.grid(metric = c("levenshtein", "hamming", "damerau"),
                       threshold = c(1, 2, 0.25), link = c("all", "star"),
                       labelled = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    gx <- if (case$labelled) query_gene
    gy <- if (case$labelled) target_gene
    want <- query_target_oracle(queries, target, case$metric, case$threshold, case$link, gx, gy)
    expect_gt(nrow(want), 0)
    for (threads in 1:2) {
      info <- sprintf("%s, threshold %g, %s, %s, %d threads", case$metric, case$threshold,
                      case$link, if (case$labelled) "labelled" else "unlabelled", threads)
      x <- if (case$labelled) data.frame(seq = queries, v = gx) else queries
      y <- if (case$labelled) data.frame(seq = target, v = gy) else target
      args <- list(x, y, metric = case$metric, link = case$link, na = "drop",
                   unknown = "ignore", nthreads = threads)
      if (case$labelled) args <- c(args, list(by = "v", sequence_column = "seq"))
      if (case$threshold < 1) args$max_fraction <- case$threshold
      else args$max_distance <- case$threshold
      got <- do.call(sequence_pairs, args)
      expect_identical(got, want, info = info)
      # The other way round the target is the smaller side no longer: its index is searched.
      swapped <- args
      swapped[1:2] <- args[2:1]
      back <- do.call(sequence_pairs, swapped)
      back <- data.frame(from = back$to, to = back$from, distance = back$distance)
      back <- back[order(back$from, back$to), ]
      rownames(back) <- NULL
      if (case$link == "all") expect_identical(back, want, info = paste(info, "swapped"))
    }
  }
})

test_that("queries whose labels the target lacks meet no target sequence", {
  # Such queries belong to none of the target's label groups, so neither an index over the
  # queries nor its scan of short lengths may file them under a group of the target's.
  gx <- ifelse(seq_along(queries) %% 2 == 0, "V9", query_gene)
  cases <- expand.grid(metric = c("levenshtein", "hamming"), threshold = c(1, 3),
                       threads = 1:2, stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    want <- query_target_oracle(queries, target, case$metric, case$threshold, "all", gx,
                                target_gene)
    got <- sequence_pairs(data.frame(seq = queries, v = gx),
                          data.frame(seq = target, v = target_gene), by = "v",
                          sequence_column = "seq", metric = case$metric,
                          max_distance = case$threshold, na = "drop", unknown = "ignore",
                          nthreads = case$threads)
    expect_identical(got, want, info = paste(case, collapse = ", "))
  }
})
