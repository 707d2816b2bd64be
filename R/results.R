# The shapes of a search's result: pairs with the sequences, identifiers and labels beside
# their positions; one row per input sequence with its cluster; the igraph graph and the
# sparse matrix. Each takes the plan and the pairs of search_pairs() (1-based positions of the
# input, sorted), so the same rows give the same result whatever the number of threads.

# The sequences (and identifiers and labels) as columns of the pairs.
add_pair_columns <- function(pairs, plan) {
  target <- if (is.null(plan$y)) plan$x else plan$y
  if (!is.null(plan$x$ids) && !is.null(target$ids)) {
    pairs$from_id <- plan$x$ids[pairs$from]
    pairs$to_id <- target$ids[pairs$to]
  }
  pairs$from_sequence <- plan$x$seq[pairs$from]
  pairs$to_sequence <- target$seq[pairs$to]
  for (label in names(plan$labels$values)) {
    pairs[[label]] <- plan$labels$values[[label]][pairs$from]
  }
  pairs
}

# One row per input sequence (x, then y) with its cluster: the connected components of the
# pairs, numbered by first appearance; a sequence left out of the search is in none. `pairs` may
# hold edges of a spanning forest instead (their `to` already relative to y, as pairs are). The
# rows keep the input's columns (vertex_columns()), with `set` and `index` first for two sets.
cluster_table <- function(plan, pairs) {
  sets <- plan_sets(plan)
  kept <- kept_vertices(sets)
  vertex_of <- integer(sum(vapply(sets, `[[`, 0L, "n")))
  vertex_of[kept] <- seq_along(kept)
  to_offset <- if (is.null(plan$y)) 0L else plan$x$n
  components <- cluster_components(length(kept), vertex_of[pairs$from],
                                   vertex_of[pairs$to + to_offset])
  out <- cluster_frame(plan, components)
  attr(out, "files") <- attr(pairs, "files")
  out
}

# The rows of every input sequence (x, then y) that is searched, as input positions.
kept_vertices <- function(sets) {
  unlist(lapply(sets, function(s) s$offset + if (is.null(s$kept)) seq_len(s$n) else s$kept),
         use.names = FALSE)
}

# The table of cluster_table() from the components of the searched sequences, numbered by first
# appearance (cluster_components(), or the engine's clusters of search_components()). The table
# is assembled as a list of its columns: no column is copied or checked again, and columns that
# make their strings on access (files' columns) stay so.
cluster_frame <- function(plan, components) {
  sets <- plan_sets(plan)
  total <- sum(vapply(sets, `[[`, 0L, "n"))
  membership <- components$membership
  if (is.integer(membership) && length(membership) == total) {
    cluster <- membership # every sequence searched, in input order
  } else {
    cluster <- rep(NA_integer_, total)
    cluster[kept_vertices(sets)] <- membership
  }
  columns <- vertex_columns(plan)
  added <- c(if (!is.null(plan$y)) c("set", "index"), "cluster", "cluster_size")
  replaced <- intersect(added, names(columns))
  if (length(replaced)) {
    cli::cli_inform(c(i = paste("{cli::qty(replaced)}The column{?s} {.field {replaced}} of the",
                                "input {?is/are} replaced by {?that/those} of the clusters.")))
    columns <- columns[setdiff(names(columns), replaced)]
  }
  front <- list()
  if (!is.null(plan$y)) {
    front <- list(set = rep(c("x", "y"), c(plan$x$n, plan$y$n)),
                  index = c(seq_len(plan$x$n), seq_len(plan$y$n)))
  }
  back <- list(cluster = cluster, cluster_size = components$sizes[cluster])
  if (plain_columns(columns)) {
    out <- c(front, unclass(columns), back)
    attributes(out) <- list(names = names(out), class = "data.frame",
                            row.names = .set_row_names(total))
  } else {
    # Columns that data.frame() would reshape (matrices, data frames, lists) or frames of
    # another class are bound as cbind() binds them.
    out <- data.frame(row.names = seq_len(total))
    for (name in names(front)) out[[name]] <- front[[name]]
    out <- cbind(out, columns)
    out$cluster <- back$cluster
    out$cluster_size <- back$cluster_size
    rownames(out) <- NULL
  }
  attr(out, "sizes") <- components$sizes
  attr(out, "sequence_column") <- sequence_column_name(plan)
  attr(out, "search") <- list(threshold = plan$threshold, metric = plan$metric,
                              link = plan$asked_link %||% plan$link, scoring = plan$scoring,
                              labels = names(plan$labels$values))
  class(out) <- c("quorvel_clusters", "data.frame")
  out
}

# Whether a plain data frame's columns are vectors that data.frame() keeps as they are: atomic
# vectors or factors without dimensions or names.
plain_columns <- function(columns) {
  identical(class(columns), "data.frame") &&
    all(vapply(columns, function(v) (is.atomic(v) || is.factor(v)) && is.null(dim(v)) &&
                 is.null(names(v)), TRUE))
}

# The pairs of a star search within one set, completed for the components of `link = "all"`:
# copies of the empty sequence, never linked to each other, join the partners of their first
# copy through an edge from that copy to each other one, when it has a pair.
join_empty_copies <- function(pairs, plan) {
  kept <- plan$x$kept
  empty <- kept[set_keys(plan$x, kept, nthreads = plan$threads)$lengths == 0L]
  if (length(empty) < 2L) return(pairs)
  # The empty sequences are all one text: their identities are their labels'.
  ids <- identity_ids(NULL, lapply(plan$labels$codes, `[`, empty), rep(1L, length(empty)))
  first <- empty[ids]
  copies <- first != empty & first %in% c(pairs$from, pairs$to)
  rbind(pairs, data.frame(from = first[copies], to = empty[copies], distance = rep(NA_integer_,
                                                                                   sum(copies))))
}

# The network as an undirected igraph graph: every input sequence a vertex, in input order.
network_graph <- function(plan, pairs) {
  vertices <- vertex_columns(plan)
  if (!is.null(plan$y)) vertices$type <- rep(c(FALSE, TRUE), c(plan$x$n, plan$y$n))
  ids <- vertex_names(plan)
  to_offset <- if (is.null(plan$y)) 0L else plan$x$n
  edges <- data.frame(from = ids[pairs$from], to = ids[pairs$to + to_offset],
                      distance = pairs$distance, stringsAsFactors = FALSE)
  vertices <- cbind(data.frame(name = ids, stringsAsFactors = FALSE),
                    vertices[setdiff(names(vertices), "name")])
  if (!nrow(vertices)) {
    # igraph builds no graph from empty tables: the graph without vertices, with its attributes.
    graph <- igraph::make_empty_graph(0L, directed = FALSE)
    for (column in names(vertices)) {
      graph <- igraph::set_vertex_attr(graph, column, value = vertices[[column]])
    }
    return(igraph::set_edge_attr(graph, "distance", value = integer()))
  }
  igraph::graph_from_data_frame(edges, directed = FALSE, vertices = vertices)
}

# The network as a sparse matrix: symmetric for one set, x by y for two.
network_matrix <- function(plan, pairs, value) {
  entries <- if (value == "adjacency") rep(1, nrow(pairs)) else as.numeric(pairs$distance)
  target <- if (is.null(plan$y)) plan$x else plan$y
  Matrix::sparseMatrix(i = pairs$from, j = pairs$to, x = entries,
                       dims = c(plan$x$n, target$n), symmetric = is.null(plan$y),
                       dimnames = list(plan$x$ids, target$ids))
}

# One row per input sequence (x, then y) with the columns of the input merged by name: every
# column of a data frame (or a file), the sequences of a vector under the name of the first
# data frame's column of sequences (`sequence` without one), and the labels given as vectors.
vertex_columns <- function(plan) {
  sets <- plan_sets(plan)
  name <- sequence_column_name(plan)
  tables <- lapply(sets, function(s) {
    if (!is.null(s$data)) {
      out <- s$data
      rownames(out) <- NULL
    } else {
      out <- data.frame(s$seq, stringsAsFactors = FALSE)
      names(out) <- name
    }
    for (label in setdiff(names(plan$labels$values), names(out))) {
      out[[label]] <- plan$labels$values[[label]][s$offset + seq_len(s$n)]
    }
    out
  })
  out <- if (length(tables) == 1L) tables[[1]] else bind_rows_filled(tables[[1]], tables[[2]])
  rownames(out) <- NULL
  out
}

# The name of the column of sequences in the rows of a result: the column of the first set read
# from a data frame or a file, else `sequence`.
sequence_column_name <- function(plan) {
  for (s in plan_sets(plan)) if (!is.null(s$column)) return(s$column)
  "sequence"
}

bind_rows_filled <- function(a, b) {
  for (column in setdiff(names(b), names(a))) a[[column]] <- rep(b[[column]][NA_integer_], nrow(a))
  for (column in setdiff(names(a), names(b))) b[[column]] <- rep(a[[column]][NA_integer_], nrow(b))
  rbind(a, b[names(a)])
}

# Vertex names: the identifiers when every sequence has a distinct one, else positions.
vertex_names <- function(plan) {
  sets <- plan_sets(plan)
  ids <- unlist(lapply(sets, `[[`, "ids"), use.names = FALSE)
  if (length(ids) == sum(vapply(sets, `[[`, 0L, "n")) && !anyNA(ids) && !anyDuplicated(ids)) {
    return(ids)
  }
  if (is.null(plan$y)) return(as.character(seq_len(plan$x$n)))
  c(paste0("x", seq_len(plan$x$n)), paste0("y", seq_len(plan$y$n)))
}
