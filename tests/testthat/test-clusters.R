# Connected components by union-find against igraph's, on random networks and on sequence
# networks; the igraph graph and the sparse matrix of the same network.

# igraph's components, numbered by first appearance as cluster_components() numbers them.
igraph_components <- function(n, from, to) {
  g <- igraph::graph_from_data_frame(data.frame(from = from, to = to), directed = FALSE,
                                     vertices = data.frame(name = seq_len(n)))
  m <- igraph::components(g)$membership
  m <- match(m, unique(m))
  list(membership = m, sizes = tabulate(m))
}

test_that("union-find components equal igraph's on random networks", {
  skip_if_not_installed("igraph")
  set.seed(21)
  for (case in 1:30) {
    n <- sample(c(1, 2, 10, 200, 1000), 1)
    edges <- sample(0:(2 * n), 1)
    from <- sample.int(n, edges, replace = TRUE)
    to <- sample.int(n, edges, replace = TRUE) # self-loops and repeated edges included
    got <- Quorvel:::cluster_components(n, from, to)
    expect_identical(got, lapply(igraph_components(n, from, to), as.integer),
                     info = sprintf("case %d: %d vertices, %d edges", case, n, edges))
  }
})

test_that("clusters are the components of the pairs, with sizes", {
  skip_if_not_installed("igraph")
  x <- random_sequences(300, c("A", "C", "D", "E"), seed = 22, max_length = 8)
  y <- random_sequences(100, c("A", "C", "D", "E"), seed = 23, max_length = 8)
  settings <- expand.grid(max_distance = 0:2, threads = 1:2, link = c("all", "star"),
                          metric = c("levenshtein", "hamming", "sw"), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(settings))) {
    info <- do.call(paste, settings[r, ])
    args <- c(as.list(settings[r, c("max_distance", "link", "metric")]),
              list(na = "drop", nthreads = settings$threads[r]))
    pairs <- do.call(sequence_pairs, c(list(x), args))
    cl <- do.call(sequence_clusters, c(list(x), args))
    kept <- which(!is.na(x))
    want <- igraph_components(length(kept), match(pairs$from, kept), match(pairs$to, kept))
    expect_identical(cl$cluster[kept], want$membership, info = info)
    expect_true(all(is.na(cl$cluster[is.na(x)])), info = info)
    expect_identical(attr(cl, "sizes"), want$sizes, info = info)
    expect_identical(cl$cluster_size, attr(cl, "sizes")[cl$cluster], info = info)
    expect_identical(cl$sequence, x, info = info)

    both <- do.call(sequence_pairs, c(list(x, y), args))
    cl2 <- do.call(sequence_clusters, c(list(x, y), args))
    kept2 <- which(!is.na(c(x, y)))
    want2 <- igraph_components(length(kept2), match(both$from, kept2),
                               match(both$to + length(x), kept2))
    expect_identical(cl2$cluster[kept2], want2$membership, info = paste(info, "x against y"))
    expect_identical(cl2$set, rep(c("x", "y"), c(length(x), length(y))), info = info)
  }
})

test_that("the graph and the matrix keep every sequence in input order", {
  skip_if_not_installed("igraph")
  skip_if_not_installed("Matrix")
  frame <- data.frame(sequence_id = c("s1", "s2", "s3", "s4", "s5"),
                      junction_aa = c("CASSLG", "CATTTT", "CASRLG", "CASSLG", "WWWW"),
                      v_call = c("V1", "V1", "V1", "V1", "V2"))
  g <- sequence_graph(frame, by = "v_call", nthreads = 2)
  expect_identical(igraph::V(g)$name, frame$sequence_id)
  expect_identical(igraph::V(g)$junction_aa, frame$junction_aa)
  expect_identical(igraph::V(g)$v_call, frame$v_call)
  expect_identical(igraph::degree(g, mode = "all"), c(s1 = 2, s2 = 0, s3 = 2, s4 = 2, s5 = 0))
  ends <- igraph::as_edgelist(g, names = FALSE)
  expect_identical(cbind(ends, igraph::E(g)$distance),
                   rbind(c(1, 3, 1), c(1, 4, 0), c(3, 4, 1)))

  unnamed <- sequence_graph(c("CASS", "WW", "CAST"), c("CASS", "QQ"), nthreads = 1)
  expect_identical(igraph::V(unnamed)$name, c("x1", "x2", "x3", "y1", "y2"))
  expect_identical(igraph::V(unnamed)$type, c(FALSE, FALSE, FALSE, TRUE, TRUE))
  expect_identical(igraph::as_edgelist(unnamed), rbind(c("x1", "y1"), c("x3", "y1")))

  a <- sequence_adjacency(frame, by = "v_call", value = "distance", nthreads = 2)
  expect_s4_class(a, "dsCMatrix")
  expect_identical(dimnames(a), list(frame$sequence_id, frame$sequence_id))
  expect_identical(as.matrix(a), as.matrix(igraph::as_adjacency_matrix(
    g, attr = "distance", sparse = FALSE)))
  cross <- sequence_adjacency(frame, frame[1:2, ], nthreads = 1)
  expect_s4_class(cross, "dgCMatrix")
  expect_identical(dim(cross), c(5L, 2L))
  expect_identical(unname(as.matrix(cross)[, 1]), c(1, 0, 1, 1, 0))
  expect_error(sequence_adjacency("A", value = "weights"),
               "`value` must be one of \"adjacency\" or \"distance\", not \"weights\".",
               fixed = TRUE)
})

test_that("clusters and graph vertices keep the input's columns under their own names", {
  frame <- data.frame(sequence_id = c("s1", "s2", "s3"), cdr3 = c("CASSLG", "CASRLG", "WWW"),
                      epitope = c("E1", "E2", NA), count = c(3L, 1L, 2L))
  vector <- c("CASSLG", "QQQ")
  cases <- list( # x, y, the columns expected (cluster and cluster_size follow)
    list("a data frame", frame, NULL, names(frame)),
    list("a vector", vector, NULL, "sequence"),
    list("a vector and labels", vector, NULL, c("sequence", "by1"), by = c("V1", "V1")),
    list("a vector against a data frame", vector, frame,
         c("set", "index", "cdr3", "sequence_id", "epitope", "count")),
    list("a data frame against a vector", frame, vector, c("set", "index", names(frame))),
    list("two data frames", frame, frame[2:1, ], c("set", "index", names(frame)))
  )
  for (case in cases) {
    cl <- sequence_clusters(case[[2]], case[[3]], by = case$by, sequence_column = "cdr3",
                            nthreads = 1)
    expect_s3_class(cl, c("quorvel_clusters", "data.frame"))
    expect_identical(names(cl), c(case[[4]], "cluster", "cluster_size"), info = case[[1]])
    # every value of the input, in input order, under its column's name
    sets <- Filter(Negate(is.null), list(case[[2]], case[[3]]))
    column <- if (any(vapply(sets, is.data.frame, TRUE))) "cdr3" else "sequence"
    expect_identical(attr(cl, "sequence_column"), column, info = case[[1]])
    expect_identical(cl[[column]], unlist(lapply(sets, function(s) {
      if (is.data.frame(s)) s$cdr3 else s
    }), use.names = FALSE), info = case[[1]])
    offset <- 0L
    for (set in sets) {
      if (is.data.frame(set)) for (name in names(set)) {
        expect_identical(cl[[name]][offset + seq_len(nrow(set))], set[[name]],
                         info = paste(case[[1]], name))
      }
      offset <- offset + NROW(set)
    }
    # the graph's vertex attributes are the same columns, without set and index
    if (requireNamespace("igraph", quietly = TRUE)) {
      g <- sequence_graph(case[[2]], case[[3]], by = case$by, sequence_column = "cdr3",
                          nthreads = 1)
      attrs <- setdiff(igraph::vertex_attr_names(g), c("name", "type"))
      expect_identical(attrs, setdiff(case[[4]], c("set", "index")), info = case[[1]])
      for (name in attrs) {
        expect_identical(igraph::vertex_attr(g, name), cl[[name]], info = paste(case[[1]], name))
      }
    }
  }
  # the columns the result adds replace those of the input, with a message
  again <- sequence_clusters(frame, sequence_column = "cdr3", nthreads = 1)
  expect_message(twice <- sequence_clusters(again, sequence_column = "cdr3", nthreads = 1),
                 "The columns cluster and cluster_size of the input are replaced")
  expect_identical(twice, again)
})

# Clusters straight from the definition: every pair of positions within the limit under the
# rules of `link` (copies are the same sequence with the same labels in the same set), then
# igraph's components over the searched positions (x, then y).
definition_clusters <- function(x, y, threshold, metric, link, labels) {
  texts <- c(x, y)
  nx <- length(x)
  set <- rep(1:2, c(nx, length(y)))
  bytes <- oracle_texts(texts)
  table <- if (metric %in% c("nw", "sw")) oracle_score_table(NULL, -10L, -1L)
  key <- do.call(paste, c(list(texts, set), lapply(labels, as.character)))
  first <- !duplicated(key)
  pq <- utils::combn(length(texts), 2)
  keep <- vapply(seq_len(ncol(pq)), function(j) {
    p <- pq[1, j]
    q <- pq[2, j]
    if (is.na(texts[p]) || is.na(texts[q])) return(FALSE)
    if (is.null(y) && set[q] == 2L || !is.null(y) && set[p] == set[q]) return(FALSE)
    for (l in labels) if (!identical(l[p], l[q])) return(FALSE)
    if (link == "star" && !(first[p] && (first[q] || key[p] == key[q] && is.null(y)))) {
      return(FALSE)
    }
    !is.null(oracle_pair(bytes[[p]], bytes[[q]], threshold, metric, "none", table))
  }, TRUE)
  kept <- which(!is.na(texts))
  want <- igraph_components(length(kept), match(pq[1, keep], kept), match(pq[2, keep], kept))
  cluster <- rep(NA_integer_, length(texts))
  cluster[kept] <- want$membership
  list(cluster = cluster, sizes = want$sizes)
}

test_that("clusters equal the components of the pairs' definition, copies and labels included", {
  skip_if_not_installed("igraph")
  # Many copies (with and without the same labels), empty sequences and NA, over several
  # chunks of the search.
  base <- random_sequences(45, c("A", "C", "D"), seed = 24, max_length = 7, p_repeat = 0.4,
                           p_empty = 0.1, p_na = 0.05)
  x <- c(base, base[c(1, 1, 3, 8, 8, 8)], "", "")
  y <- c(base[c(2, 2, 5, 9)], random_sequences(20, c("A", "C", "D"), seed = 25,
                                               max_length = 7, p_repeat = 0.4), "")
  set.seed(26)
  gene <- sample(c("V1", "V2"), length(x) + length(y), replace = TRUE)
  runs <- list(list("levenshtein", 1), list("levenshtein", 0), list("hamming", 1),
               list("damerau", 2), list("nw", 3), list("sw", 30))
  for (run in runs) for (link in c("all", "star")) for (labelled in c(FALSE, TRUE)) {
    for (cross in c(FALSE, TRUE)) {
      yy <- if (cross) y
      labels <- if (labelled) list(gene[seq_len(length(x) + length(yy))])
      want <- definition_clusters(x, yy, run[[2]], run[[1]], link,
                                  if (labelled) labels else list())
      for (threads in c(1L, 3L)) {
        info <- sprintf("%s %g, %s, labels %s, %s, %d threads", run[[1]], run[[2]], link,
                        labelled, if (cross) "x against y" else "one set", threads)
        cl <- sequence_clusters(x, yy, max_distance = run[[2]], metric = run[[1]],
                                by = labels, link = link, na = "drop", nthreads = threads)
        expect_identical(cl$cluster, want$cluster, info = info)
        expect_identical(attr(cl, "sizes"), want$sizes, info = info)
      }
    }
  }
})

test_that("clusters of tiny sets: every sequence its own cluster without a pair", {
  cases <- list(
    list(x = "CASS", y = NULL, cluster = 1L),
    list(x = c("CASS", NA), y = NULL, cluster = c(1L, NA)),
    list(x = "CASS", y = character(), cluster = 1L),
    list(x = c("CASS", "WWWW"), y = c("QQQQ", "CASS"), cluster = c(1L, 2L, 3L, 1L)),
    list(x = c("", ""), y = NULL, cluster = 1:2)
  )
  for (case in cases) {
    cl <- sequence_clusters(case$x, case$y, na = "drop", nthreads = 2)
    expect_identical(cl$cluster, case$cluster, info = paste(case$x, collapse = " "))
    expect_identical(attr(cl, "sizes"), tabulate(case$cluster), info = paste(case$x,
                                                                              collapse = " "))
  }
})

test_that("at distance 0 the clusters are the sets of copies, over many partitions of the merge", {
  # Enough sequences that the merge deals them into many partitions of their hashes; copies far
  # apart in the input and labels that split copies of one text.
  set.seed(27)
  texts <- c(vapply(seq_len(3000), function(i) paste(sample(c("A", "C", "D"), 6, TRUE),
                                                     collapse = ""), ""), "", NA)
  x <- sample(texts, 20000, replace = TRUE)
  gene <- sample(c("V1", "V2", "V3"), length(x), replace = TRUE)
  kept <- !is.na(x)
  for (labelled in c(FALSE, TRUE)) for (metric in c("levenshtein", "hamming")) {
    key <- if (labelled) paste(x, gene) else x
    # Copies of the empty sequence are never linked, so each is a cluster of its own.
    key[kept & !nzchar(x)] <- paste0("empty", which(kept & !nzchar(x)))
    want <- rep(NA_integer_, length(x))
    want[kept] <- match(key[kept], unique(key[kept]))
    for (threads in c(1L, 3L)) {
      info <- sprintf("%s, labels %s, %d threads", metric, labelled, threads)
      cl <- sequence_clusters(x, max_distance = 0, metric = metric,
                              by = if (labelled) gene, na = "drop", nthreads = threads)
      expect_identical(cl$cluster, want, info = info)
      pairs <- sequence_pairs(x, max_distance = 0, metric = metric, by = if (labelled) gene,
                              na = "drop", nthreads = threads)
      copies <- tabulate(want)
      expect_identical(nrow(pairs), as.integer(sum(copies * (copies - 1) / 2)), info = info)
      expect_true(all(want[pairs$from] == want[pairs$to]), info = info)
    }
  }
})

test_that("the stage profile is a message naming every stage, and changes no result", {
  x <- random_sequences(200, c("A", "C", "D"), seed = 28, max_length = 8, p_na = 0,
                        p_lower = 0)
  y <- random_sequences(50, c("A", "C", "D"), seed = 29, max_length = 8, p_na = 0,
                        p_lower = 0)
  calls <- list(
    pairs = list(function() sequence_pairs(x, nthreads = 2), c("search", "rows")),
    cross = list(function() sequence_pairs(x, y, nthreads = 2), c("search", "rows")),
    clusters = list(function() sequence_clusters(x, nthreads = 2), c("search", "components")),
    cross_clusters = list(function() sequence_clusters(x, y, metric = "hamming", nthreads = 2),
                          c("search", "components"))
  )
  for (name in names(calls)) {
    plain <- calls[[name]][[1]]()
    shown <- character()
    profiled <- withCallingHandlers(
      withr::with_options(list(Quorvel.profile = TRUE), calls[[name]][[1]]()),
      message = function(m) {
        shown <<- c(shown, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(profiled, plain, info = name)
    expect_length(shown, 1)
    for (stage in c("R checks", "R input", "read/copy", "dedupe", "index build",
                    calls[[name]][[2]], "R columns", "R result")) {
      expect_match(shown, stage, fixed = TRUE, info = paste(name, stage))
    }
  }
  quiet <- character()
  withCallingHandlers(sequence_pairs(x, nthreads = 2), message = function(m) {
    quiet <<- c(quiet, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(quiet, character())
})

# The table of clusters as data.frame() and cbind() assemble it: set and index for two sets,
# the input's rows (bound as rbind() binds them), then the clusters of `cl` and their sizes.
bound_cluster_table <- function(cl, x, y = NULL) {
  rows <- if (is.null(y)) x else rbind(x, y)
  rownames(rows) <- NULL
  out <- data.frame(row.names = seq_len(nrow(rows)))
  if (!is.null(y)) {
    out$set <- rep(c("x", "y"), c(nrow(x), nrow(y)))
    out$index <- c(seq_len(nrow(x)), seq_len(nrow(y)))
  }
  out <- cbind(out, rows)
  out$cluster <- cl$cluster
  out$cluster_size <- attr(cl, "sizes")[cl$cluster]
  rownames(out) <- NULL
  attributes(out)[c("sizes", "sequence_column", "search")] <-
    attributes(cl)[c("sizes", "sequence_column", "search")]
  class(out) <- c("quorvel_clusters", "data.frame")
  out
}

test_that("the table of clusters holds the input's columns as data.frame() and cbind() bind them", {
  set.seed(11)
  n <- 60
  base <- sample(c("CASSLGF", "CASSQGF", "CASRLGYF", "CAWSF"), n, TRUE)
  frame <- data.frame(cdr3 = paste0(base, sample(c("", "A", "G"), n, TRUE)),
                      v_gene = factor(sample(c("V1", "V2"), n, TRUE)), count = seq_len(n),
                      share = stats::runif(n), flag = stats::runif(n) < 0.5,
                      day = as.Date("2026-01-01") + seq_len(n))
  frame$cdr3[c(4, 9)] <- NA
  named <- frame
  named$count <- stats::setNames(named$count, paste0("r", seq_len(n)))
  odd <- frame
  odd$matrix <- I(matrix(seq_len(2 * n), n))
  odd$list <- I(as.list(seq_len(n)))
  cases <- list( # name, x, y
    list("kinds of columns", frame, NULL),
    list("a named column", named, NULL),
    list("matrix and list columns", odd, NULL),
    list("no rows", frame[0, ], NULL),
    list("two sets", frame[1:25, ], frame[26:n, ]),
    list("two sets with odd columns", odd[1:30, ], odd[31:n, ])
  )
  if (requireNamespace("data.table", quietly = TRUE)) {
    cases <- c(cases, list(list("a data.table", data.table::as.data.table(frame), NULL)))
  }
  for (case in cases) {
    for (threshold in 1:2) {
      cl <- sequence_clusters(case[[2]], case[[3]], max_distance = threshold,
                              sequence_column = "cdr3", na = "drop", nthreads = 2)
      x <- as.data.frame(case[[2]])
      expect_identical(cl, bound_cluster_table(cl, x, case[[3]]),
                       info = paste(case[[1]], threshold))
    }
  }
})

test_that("clusters of a file equal those of its table read by base R, on random sets", {
  set.seed(12)
  residues <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  for (round in 1:4) {
    n <- 300
    seeds <- vapply(1:40, function(i) paste(sample(residues, 8, TRUE), collapse = ""), "")
    sequences <- sample(seeds, n, TRUE)
    at <- sample(8L, n, TRUE)
    mutate <- stats::runif(n) < 0.6
    substr(sequences[mutate], at[mutate], at[mutate]) <- sample(residues[1:3], sum(mutate), TRUE)
    frame <- data.frame(junction_aa = sequences, v_call = sample(c("TRBV1", "TRBV2"), n, TRUE),
                        j_call = sample(c("TRBJ1", "TRBJ2", "TRBJ3"), n, TRUE),
                        sequence_id = sprintf("s%03d", seq_len(n)))
    path <- tempfile(fileext = ".tsv")
    utils::write.table(frame, path, sep = "\t", quote = FALSE, row.names = FALSE)
    for (metric in c("hamming", "levenshtein")) {
      by <- if (round %% 2 == 0) "v_call"
      from_file <- sequence_clusters(file = path, max_distance = 1, metric = metric, by = by,
                                     nthreads = 2)
      from_frame <- sequence_clusters(frame, max_distance = 1, metric = metric, by = by,
                                      nthreads = 2)
      expect_identical(from_file, from_frame, info = paste(round, metric))
      expect_identical(from_file, bound_cluster_table(from_file, frame), info = paste(round, metric))
    }
    # query against target, the target a file of the first 100 rows with their columns reordered
    target <- frame[100:1, c(4, 1, 3, 2)]
    y_path <- tempfile(fileext = ".tsv")
    utils::write.table(target, y_path, sep = "\t", quote = FALSE, row.names = FALSE)
    from_files <- sequence_clusters(file = path, y_file = y_path, max_distance = 1, nthreads = 2)
    expect_identical(from_files, sequence_clusters(frame, target, max_distance = 1, nthreads = 2),
                     info = round)
    unlink(c(path, y_path))
  }
})
