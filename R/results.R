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
# pairs, numbered by first appearance; a dropped NA sequence is in none. `pairs` may hold
# edges of a spanning forest instead (their `to` already relative to y, as pairs are).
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
# appearance (cluster_components(), or the engine's clusters of search_components()).
cluster_frame <- function(plan, components) {
  sets <- plan_sets(plan)
  kept <- kept_vertices(sets)
  cluster <- rep(NA_integer_, sum(vapply(sets, `[[`, 0L, "n")))
  cluster[kept] <- components$membership
  out <- vertex_columns(plan, data_columns = FALSE)
  out$cluster <- cluster
  out$cluster_size <- components$sizes[cluster]
  attr(out, "sizes") <- components$sizes
  out
}

# The pairs of a star search within one set, completed for the components of `link = "all"`:
# copies of the empty sequence, never linked to each other, join the partners of their first
# copy through an edge from that copy to each other one, when it has a pair.
join_empty_copies <- function(pairs, plan) {
  kept <- plan$x$kept
  empty <- kept[!nzchar(plan$x$seq[kept])]
  if (length(empty) < 2L) return(pairs)
  ids <- identity_ids(plan$x$seq[empty], lapply(plan$labels$codes, `[`, empty))
  first <- empty[ids]
  copies <- first != empty & first %in% c(pairs$from, pairs$to)
  rbind(pairs, data.frame(from = first[copies], to = empty[copies], distance = rep(NA_integer_,
                                                                                   sum(copies))))
}

# The network as an undirected igraph graph: every input sequence a vertex, in input order.
network_graph <- function(plan, pairs) {
  vertices <- vertex_columns(plan, data_columns = TRUE)
  ids <- vertex_names(plan)
  to_offset <- if (is.null(plan$y)) 0L else plan$x$n
  edges <- data.frame(from = ids[pairs$from], to = ids[pairs$to + to_offset],
                      distance = pairs$distance, stringsAsFactors = FALSE)
  vertices <- cbind(data.frame(name = ids, stringsAsFactors = FALSE),
                    vertices[setdiff(names(vertices), "name")])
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

# One row per input sequence (x, then y): the input columns (data_columns = TRUE) or the
# identifier and sequence, and the labels.
vertex_columns <- function(plan, data_columns) {
  sets <- plan_sets(plan)
  tables <- lapply(seq_along(sets), function(j) {
    s <- sets[[j]]
    out <- data.frame(row.names = seq_len(s$n))
    if (!is.null(plan$y)) {
      out$set <- rep(c("x", "y")[j], s$n)
      out$index <- seq_len(s$n)
    }
    if (data_columns && !is.null(s$data)) {
      data <- s$data
      rownames(data) <- NULL
      out <- cbind(out, data)
    } else {
      if (!is.null(s$ids)) out$sequence_id <- s$ids
      out$sequence <- s$seq
    }
    for (label in setdiff(names(plan$labels$values), names(out))) {
      out[[label]] <- plan$labels$values[[label]][s$offset + seq_len(s$n)]
    }
    out
  })
  out <- if (length(tables) == 1L) tables[[1]] else bind_rows_filled(tables[[1]], tables[[2]])
  if (!is.null(plan$y) && data_columns) {
    out$type <- out$set == "y"
    out$set <- NULL
    out$index <- NULL
  }
  rownames(out) <- NULL
  out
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
