# Pictures of a cluster set, as ggplot2 objects: the network of the largest clusters coloured by
# a column, the distribution of the cluster sizes and a sequence logo of one cluster. The
# network is searched again among the sequences drawn, with the settings of the clustering
# (kept in the result's attribute "search"), so the cluster set carries no pairs.

#' Pictures of clusters
#'
#' Draws a cluster set of [sequence_clusters()] with ggplot2: `autoplot()` returns the
#' picture as a ggplot object, to which layers, scales and themes can be added; `plot()` draws
#' it and returns it invisibly.
#'
#' * `"network"`: the sequences of the chosen clusters as points, joined by a segment for every
#'   pair within the clustering's distance (searched again among these sequences only), placed
#'   by igraph's Fruchterman-Reingold layout (the same every time: the layout draws from a
#'   fixed seed and leaves the session's random numbers alone), coloured by the column `color`.
#' * `"sizes"`: one bar per cluster size, as high as the number of clusters of that size (over
#'   the rows of `x`: a subset of a cluster set counts the rows it kept).
#' * `"logo"`: a sequence logo of the residues of one cluster (the ggseqlogo package draws it).
#'   Sequences of different lengths are aligned as [encode_onehot()] does with
#'   `pad = "centre"`, which lines CDR3s up at both their conserved ends; each position shows
#'   the residues of the sequences that reach it, in bits.
#'
#' @param x,object A cluster set: the result of [sequence_clusters()], or rows of it.
#' @param type `"network"`, `"sizes"` or `"logo"`.
#' @param color With `"network"`: `NULL`, or the name of a column of `x` whose values colour
#'   the points, such as `"epitope"` or `"v_call"`; `NA` values are grey.
#' @param clusters With `"network"`: `NULL`, or the cluster numbers to draw. With `"logo"`:
#'   `NULL`, or the one cluster to draw. `NULL` takes the `top` largest clusters of at least
#'   `min_size` sequences for the network, the largest cluster for the logo.
#' @param top,min_size With `"network"` and `clusters = NULL`: how many of the largest
#'   clusters are drawn (ties broken by cluster number), and their least size.
#' @param ... Not used.
#' @return `autoplot()`: a ggplot object. `plot()`: the same, invisibly, after drawing it.
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' cl <- sequence_clusters(cdr3, sequence_column = "cdr3", max_distance = 2, nthreads = 2)
#' if (requireNamespace("ggplot2", quietly = TRUE) &&
#'     requireNamespace("igraph", quietly = TRUE)) {
#'   plot(cl, "network", color = "epitope")
#'   plot(cl, "sizes")
#' }
#' if (requireNamespace("ggseqlogo", quietly = TRUE)) plot(cl, "logo")
#' @name plot.quorvel_clusters
NULL

#' @rdname plot.quorvel_clusters
#' @export
plot.quorvel_clusters <- function(x, type = c("network", "sizes", "logo"), color = NULL,
                                  clusters = NULL, top = 20, min_size = 2, ...) {
  picture <- cluster_picture(x, type, color, clusters, top, min_size, "plot")
  print(picture)
  invisible(picture)
}

#' @rdname plot.quorvel_clusters
#' @exportS3Method ggplot2::autoplot
autoplot.quorvel_clusters <- function(object, type = c("network", "sizes", "logo"),
                                      color = NULL, clusters = NULL, top = 20, min_size = 2,
                                      ...) {
  cluster_picture(object, type, color, clusters, top, min_size, "autoplot")
}

cluster_picture <- function(x, type, color, clusters, top, min_size, fun) {
  type <- choose_option(type, c("network", "sizes", "logo"), "type")
  need_package("ggplot2", fun)
  check_cluster_set(x)
  switch(type,
         network = network_picture(x, color, clusters, top, min_size, fun),
         sizes = sizes_picture(x),
         logo = logo_picture(x, clusters, fun))
}

# Rows of a cluster set keep its class and the attributes naming its columns, which `[` drops.
check_cluster_set <- function(x) {
  if (!is.data.frame(x) || !"cluster" %in% names(x) || is.null(attr(x, "sequence_column"))) {
    cli::cli_abort("{.arg x} must be a cluster set made by {.fn sequence_clusters}.",
                   call = NULL)
  }
}

sizes_picture <- function(x) {
  .data <- ggplot2::.data
  sizes <- tabulate(match(x$cluster, unique(x$cluster[!is.na(x$cluster)])))
  counts <- tabulate(sizes)
  bars <- data.frame(size = which(counts > 0), clusters = counts[counts > 0])
  ggplot2::ggplot(bars, ggplot2::aes(x = .data$size, y = .data$clusters)) +
    ggplot2::geom_col(fill = "#3B6E8F") +
    ggplot2::labs(x = "Cluster size (sequences)", y = "Clusters",
                  title = sprintf("%d clusters of %d sequences", length(sizes), sum(sizes))) +
    ggplot2::theme_minimal()
}

# The clusters a picture draws: those named (which must be in `x`), or the largest ones.
chosen_clusters <- function(x, clusters, top, min_size) {
  present <- x$cluster[!is.na(x$cluster)]
  if (!is.null(clusters)) {
    if (!is.numeric(clusters) || anyNA(clusters) || !length(clusters)) {
      cli::cli_abort("{.arg clusters} must be {.code NULL} or cluster numbers.", call = NULL)
    }
    absent <- setdiff(clusters, present)
    if (length(absent)) {
      listed <- cli::format_inline("{absent}")
      cli::cli_abort(if (length(absent) == 1L) "Cluster {listed} is not in {.arg x}."
                     else "Clusters {listed} are not in {.arg x}.", call = NULL)
    }
    return(unique(clusters))
  }
  if (!is_whole(top) || top < 1) {
    cli::cli_abort("{.arg top} must be a whole number, 1 or more.", call = NULL)
  }
  if (!is_whole(min_size) || min_size < 1) {
    cli::cli_abort("{.arg min_size} must be a whole number, 1 or more.", call = NULL)
  }
  ids <- unique(present)
  sizes <- tabulate(match(present, ids))
  order_ <- order(-sizes, ids)
  keep <- order_[sizes[order_] >= min_size]
  if (!length(keep)) {
    cli::cli_abort("{.arg x} has no cluster of {.arg min_size} = {min_size} sequences or more.",
                   call = NULL)
  }
  ids[utils::head(keep, top)]
}

network_picture <- function(x, color, clusters, top, min_size, fun) {
  need_package("igraph", fun, "type = \"network\"")
  if (!is.null(color)) {
    check_column_name(color, "color", null_ok = TRUE)
    check_columns_present(color, names(x), "color", "{.arg x}")
  }
  .data <- ggplot2::.data
  chosen <- chosen_clusters(x, clusters, top, min_size)
  rows <- which(x$cluster %in% chosen)
  edges <- cluster_edges(x, rows)
  graph <- igraph::make_graph(as.vector(t(as.matrix(edges[c("from", "to")]))),
                              n = length(rows), directed = FALSE)
  at <- seeded_layout(graph)
  points <- data.frame(x = at[, 1], y = at[, 2], cluster = x$cluster[rows])
  points$group <- if (is.null(color)) factor(points$cluster) else as.factor(x[[color]][rows])
  segments <- data.frame(x = at[edges$from, 1], y = at[edges$from, 2],
                         xend = at[edges$to, 1], yend = at[edges$to, 2])
  ggplot2::ggplot() +
    ggplot2::geom_segment(data = segments, ggplot2::aes(x = .data$x, y = .data$y,
                                                        xend = .data$xend, yend = .data$yend),
                          colour = "grey60", linewidth = 0.3) +
    ggplot2::geom_point(data = points, ggplot2::aes(x = .data$x, y = .data$y,
                                                    colour = .data$group), size = 2) +
    ggplot2::labs(colour = color %||% "cluster",
                  title = sprintf("%d sequences in %d clusters", length(rows), length(chosen))) +
    ggplot2::coord_equal() +
    ggplot2::theme_void()
}

# The pairs among the rows `rows` of a cluster set, searched again with the clustering's
# settings, as positions in `rows`; between two sets, only pairs of one row of each, as the
# clustering searched them.
cluster_edges <- function(x, rows) {
  search <- attr(x, "search")
  column <- attr(x, "sequence_column")
  sequences <- as.character(x[[column]][rows])
  labels <- intersect(search$labels, names(x))
  by <- if (length(labels)) lapply(labels, function(l) x[[l]][rows])
  limit <- if (search$threshold >= 1) list(max_distance = search$threshold)
           else list(max_fraction = search$threshold)
  settings <- c(limit, list(metric = search$metric, link = search$link, na = "drop",
                            subst_matrix = search$scoring$matrix,
                            gap_open = search$scoring$gap_open,
                            gap_extend = search$scoring$gap_extend, unknown = "ignore",
                            progress = FALSE))
  if (!"set" %in% names(x)) {
    pairs <- do.call(sequence_pairs, c(list(sequences, by = by), settings))
    return(pairs[c("from", "to")])
  }
  in_x <- which(x$set[rows] == "x")
  in_y <- which(x$set[rows] == "y")
  by <- if (length(labels)) lapply(by, function(v) c(v[in_x], v[in_y]))
  pairs <- do.call(sequence_pairs, c(list(sequences[in_x], sequences[in_y], by = by), settings))
  data.frame(from = in_x[pairs$from], to = in_y[pairs$to])
}

# igraph's Fruchterman-Reingold layout from a fixed seed, the session's random state untouched.
seeded_layout <- function(graph) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(20)
  igraph::layout_with_fr(graph)
}

logo_picture <- function(x, clusters, fun) {
  need_package("ggseqlogo", fun, "type = \"logo\"")
  if (!is.null(clusters) && length(clusters) != 1L) {
    cli::cli_abort("With {.code type = \"logo\"}, {.arg clusters} must be one cluster number.",
                   call = NULL)
  }
  chosen <- chosen_clusters(x, clusters, 1, 1)
  sequences <- as.character(x[[attr(x, "sequence_column")]][which(x$cluster == chosen)])
  counts <- residue_counts(sequences)
  ggseqlogo::ggseqlogo(counts, method = "bits", seq_type = "aa") +
    ggplot2::labs(title = sprintf("Cluster %s: %d sequences", chosen, length(sequences)))
}

# Residues by position (rows: the standard residues; columns: positions) over the sequences
# placed at the centre of a window as long as the longest; padding and other residues are left
# out.
residue_counts <- function(sequences) {
  cube <- encode_onehot(sequences, pad = "centre", output = "array", unknown = "ignore",
                        nthreads = 1)
  counts <- apply(cube, c(1, 2), sum)[standard_residues, , drop = FALSE]
  storage.mode(counts) <- "double"
  dimnames(counts) <- list(standard_residues, NULL)
  counts
}
