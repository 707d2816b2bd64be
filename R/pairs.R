# Similarity networks for R users: the pairs of sequences within a distance (in one set, or
# between a query set and a target set), their connected components, and the same network as
# an igraph graph or a sparse adjacency matrix. The arguments are checked here; the engine
# (sequence_pairs_cpp) receives plain character vectors, or the paths and columns of TSV files
# that it reads itself, and its rows come back as sorted 1-based positions of the input.

metric_choices <- c("levenshtein", "hamming", "damerau", "nw", "sw")
edit_metrics <- c("levenshtein", "hamming", "damerau")

# Bytes one result row costs while the engine's row and the data frame's row are both held.
bytes_per_row <- 32

#' Pairs of similar sequences
#'
#' Finds every pair of sequences within a distance, in one set (`y = NULL`) or between a
#' query set `x` and a target set `y`, optionally only between sequences that share labels
#' such as the V gene. The search is exact: a pair within the limit is never missed.
#'
#' @param x The sequences: a character vector (a factor is converted), or a data frame whose
#'   column `sequence_column` holds them (AIRR names by default: `junction_aa`).
#'   [sequence_pairs()] and [sequence_clusters()] also read them from a `file` instead.
#' @param y `NULL` to search `x` against itself, or the target set in the same form as `x`:
#'   then every pair joins one sequence of `x` (`from`) with one of `y` (`to`).
#' @param max_distance The largest distance of a pair: a whole number of edits (or of
#'   alignment distance for `"nw"` and `"sw"`), 0 for identical sequences only.
#' @param max_fraction Instead of `max_distance`: the largest distance as a fraction of the
#'   longer sequence of the pair, from 0 up to but not including 1. The limit of a pair is
#'   that fraction of the longer length, rounded down (0.2 allows 2 edits between sequences of
#'   lengths 10 and 12). Give `max_distance` or `max_fraction`, not both.
#' @param metric `"levenshtein"` (substitutions, insertions and deletions), `"hamming"`
#'   (substitutions only; sequences of different lengths never pair), `"damerau"` (the
#'   unrestricted Damerau-Levenshtein distance: Levenshtein plus transpositions of adjacent
#'   residues, with further edits allowed between and around them), `"nw"` (global alignment)
#'   or `"sw"` (local alignment); see Details. stringdist's names `"lv"`, `"dl"` and
#'   `"hamming"` are accepted for the same distances; its `"osa"` (the restricted
#'   Damerau distance) is not offered.
#' @param by `NULL`, or the labels that the two sequences of a pair must share (one or two
#'   sets of labels, such as V and J genes). With data frames: the names of one or two of
#'   their columns, for instance `c("v_call", "j_call")`; a column must exist in `x` and in
#'   `y`. Otherwise: a vector with one label per sequence, or a list of one or two such
#'   vectors; with `y`, the labels of `x` followed by those of `y`. Labels are compared as
#'   values (factors by their text); `NA` labels pair with each other.
#' @param link How copies of identical sequences are linked. `"all"` gives every pair of
#'   copies, and joins every copy of a sequence with every copy of each similar sequence: a
#'   sequence present 10 times gives 45 rows among its copies. `"star"` links only the first
#'   copy of each sequence to its other copies, and pairs of different sequences through their
#'   first copies only: the network has the same connected components with far fewer rows.
#'   With `y`, `"star"` keeps the pairs between first copies in `x` and first copies in `y`.
#'   "Identical" means the same sequence and the same `by` labels.
#' @param columns `TRUE` to add the sequences (`from_sequence`, `to_sequence`), their
#'   identifiers (`from_id`, `to_id`, when the data frames have an `id_column`) and the shared
#'   `by` labels (one column per label set, named after the column or the list element, else
#'   `by1`, `by2`) to the result.
#' @param nthreads Threads of this call; `NULL` chooses them as [quorvel_threads()] does.
#'   The thread count in force before the call is put back afterwards.
#' @param progress Whether a progress bar of the search may be shown: `NULL` means
#'   `interactive()`. The bar is drawn by the cli package (see [cli::cli_progress_bar()]) and
#'   appears only once the search has run for about two seconds (cli's `show_after`).
#' @param file Instead of `x`: the path of a tab-separated file, plain or gzip-compressed (see
#'   [read_sequences()]), whose columns `sequence_column`, the `by` columns and, when present,
#'   `id_column` are read natively; the sequences never become R strings unless the result
#'   shows them. With `file`, `y` is given as `y_file` and `by` names columns.
#' @param y_file Instead of `y`, with `file`: the path of the target set's file.
#' @param sequence_column With data frames: the column holding the sequences.
#' @param id_column With data frames: the column of sequence identifiers, used when present.
#' @param na What to do with `NA` sequences: `"error"` (the default) stops and names the first
#'   one; `"drop"` leaves them out of the search, and the positions of the result still refer
#'   to the rows of the input.
#' @param subst_matrix,gap_open,gap_extend Scoring of `"nw"` and `"sw"`: a numeric
#'   substitution matrix whose row names are the residues (`NULL`: +1 on the diagonal, -1
#'   elsewhere, over the 20 amino acids), and the gap values added to the score (negative
#'   numbers are penalties).
#' @param shards `NULL` to search in this process, or the number of shards (or `"auto"`) to
#'   split the search into and run as futures on the backend chosen with [future::plan()]
#'   (the future.apply package is needed); see [shard_plan()] for how the search is split.
#'   The joined result is the one of the single-process call: the same rows in the same order.
#'   A worker receives only the sequences of its shard. With `shards`, `nthreads` is the
#'   number of threads of each worker; `NULL` shares this process's threads
#'   ([quorvel_threads()]) among the plan's workers.
#' @param output_dir `NULL`, or a folder (created when missing) where every shard writes its
#'   pairs to a file of its own instead of sending them back; `shards` is then `"auto"` when
#'   not given. The files together hold exactly the rows of the call without `output_dir`,
#'   each file sorted by `from` and then `to`, with the same columns and positions. On
#'   backends whose workers run elsewhere, the folder must be one they can all write to.
#' @param output_format The files of `output_dir`: `"tsv"` (tab-separated, with a header) or
#'   `"tsv.gz"` (the same, gzip-compressed).
#'
#' @details
#' Sequences are compared byte by byte, upper and lower case as different residues. The empty
#' sequence never pairs with another empty sequence. Under `"nw"` and `"sw"` the distance of
#' two sequences is `5 * L - score`, floored at 0, where `score` is the global (or best local)
#' alignment score and `L` the longer (for `"sw"` the shorter) length; identical sequences are
#' then not at distance 0 (CASS against itself is at 16 with the default scores), and in a
#' query against target search the sequence of `x` is the first of the alignment.
#'
#' Before the search starts, the rows that identical sequences make on their own are counted
#' (for the edit metrics, where copies are always linked: `n * (n - 1) / 2` for `n` copies
#' with `link = "all"`). When that count is more than a data frame can hold, or more than
#' `getOption("Quorvel.memory_limit")` bytes at 32 bytes a row, the call stops with the
#' estimate. Without the option the limit is the memory the system reports as available
#' (`MemAvailable` in `/proc/meminfo`); where that cannot be read there is none.
#'
#' @return A data frame with one row per pair, sorted by `from` and then `to` (with `y`: by
#'   the position in `x`, then the position in `y`), the same whatever the number of threads:
#'   * `from`, `to`: 1-based row positions of the two sequences. For one set `from < to`, both
#'     in `x`; with `y`, `from` is a position in `x` and `to` one in `y`.
#'   * `distance`: the integer distance of the pair (edit count, or alignment distance).
#'   * with `columns = TRUE`: `from_id`, `to_id` (when identifiers are present),
#'     `from_sequence`, `to_sequence`, and the `by` labels the two sequences share.
#'
#'   With `output_dir`, a data frame with one row per shard: `shard`, `file` (its path) and
#'   `rows` (the number of pairs it holds).
#' @seealso [sequence_clusters()], [sequence_graph()], [sequence_adjacency()], [shard_plan()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' pairs <- sequence_pairs(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#' head(pairs)
#'
#' # two query sequences against the whole set, with the sequences beside the positions
#' sequence_pairs(c("CASSYYSDANEQFIF", "CASSEVGSHQYEQYF"), cdr3$cdr3, columns = TRUE,
#'                nthreads = 2)
#'
#' sequence_pairs(c("CASSLG", "CASSLG", "CASRLG", "CSSLG"), metric = "dl")
#' @export
sequence_pairs <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                           metric = c("levenshtein", "hamming", "damerau", "nw", "sw"),
                           by = NULL, link = c("all", "star"), columns = FALSE, nthreads = NULL,
                           progress = NULL, sequence_column = "junction_aa",
                           id_column = "sequence_id", na = c("error", "drop"),
                           subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                           file = NULL, y_file = NULL, shards = NULL, output_dir = NULL,
                           output_format = c("tsv", "tsv.gz")) {
  if (!is_flag(columns)) cli::cli_abort("{.arg columns} must be {.code TRUE} or {.code FALSE}.",
                                        call = NULL)
  plan <- search_plan(environment(), distance_given = !missing(max_distance))
  if (!is.null(shards) || !is.null(output_dir)) {
    return(sharded_pairs(plan, shards, nthreads, output_dir, output_format, columns))
  }
  plan$give_back <- columns
  found <- search_pairs(plan)
  if (columns) found$pairs <- add_pair_columns(found$pairs, found$plan)
  found$pairs
}

#' Clusters of similar sequences
#'
#' The connected components of the network of [sequence_pairs()]: two sequences are in one
#' cluster when a chain of pairs, each within the distance, joins them. These are exactly the
#' clusters of single-linkage clustering cut at that distance. The components are found by
#' union-find over the pairs, in native code.
#'
#' @inheritParams sequence_pairs
#' @param link As in [sequence_pairs()]. In one set under the edit metrics the clusters do not
#'   depend on it (copies of a sequence are always linked), and the search uses `"star"`,
#'   which needs far fewer rows. Under `"nw"` and `"sw"` copies may stay unlinked, and between
#'   two sets copies are never linked to each other: there `"all"` joins every copy of a
#'   sequence to the cluster of a similar one, and `"star"` only its first copy.
#' @return A data frame with one row per input sequence, in input order (the rows of `x`,
#'   then those of `y`): `set` and `index` (`"x"` or `"y"` and the position in it; only with
#'   `y`), `sequence_id` (when present), `sequence`, the `by` labels, `cluster` (an integer,
#'   numbered 1, 2, ... in order of first appearance; `NA` for a dropped `NA` sequence) and
#'   `cluster_size` (the number of sequences in that cluster). The attribute `"sizes"` holds
#'   the size of every cluster, indexed by cluster number, as `table(cluster)` would. With
#'   `shards`, every shard sends back a spanning forest of its own components, which are
#'   joined here; with `output_dir`, the shards also write the pairs that [sequence_pairs()]
#'   gives with the same arguments, and the attribute `"files"` lists the files and their
#'   row counts as [sequence_pairs()] does.
#' @seealso [sequence_pairs()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' cl <- sequence_clusters(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#' head(cl)
#' table(attr(cl, "sizes"))
#' @export
sequence_clusters <- function(x = NULL, y = NULL, max_distance = 1, max_fraction = NULL,
                              metric = c("levenshtein", "hamming", "damerau", "nw", "sw"),
                              by = NULL, link = c("all", "star"), nthreads = NULL,
                              progress = NULL, sequence_column = "junction_aa",
                              id_column = "sequence_id", na = c("error", "drop"),
                              subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                              file = NULL, y_file = NULL, shards = NULL, output_dir = NULL,
                              output_format = c("tsv", "tsv.gz")) {
  plan <- search_plan(environment(), distance_given = !missing(max_distance))
  # Within one set under the edit metrics, copies of a sequence are linked to each other, so
  # a star gives the components of all pairs with far fewer rows; only copies of the empty
  # sequence, never linked to each other, must then join their first copy's partners.
  plan$give_back <- TRUE
  via_star <- is.null(plan$y) && plan$metric %in% edit_metrics && plan$link == "all" &&
    is.null(output_dir)
  if (via_star) plan$link <- "star"
  if (is.null(shards) && is.null(output_dir)) {
    found <- search_pairs(plan)
    plan <- found$plan
    pairs <- found$pairs
  } else {
    pairs <- sharded_search(plan, shards %||% "auto", nthreads, output_dir, output_format,
                            reduce = "forest", fun = "sequence_clusters")
  }
  if (via_star) pairs <- join_empty_copies(pairs, plan)
  sets <- plan_sets(plan)
  kept <- unlist(lapply(sets, function(s) s$offset + s$kept), use.names = FALSE)
  vertex_of <- integer(sum(vapply(sets, `[[`, 0L, "n")))
  vertex_of[kept] <- seq_along(kept)
  to_offset <- if (is.null(plan$y)) 0L else plan$x$n
  components <- cluster_components(length(kept), vertex_of[pairs$from],
                                   vertex_of[pairs$to + to_offset])
  cluster <- rep(NA_integer_, length(vertex_of))
  cluster[kept] <- components$membership
  out <- vertex_columns(plan, data_columns = FALSE)
  out$cluster <- cluster
  out$cluster_size <- components$sizes[cluster]
  attr(out, "sizes") <- components$sizes
  attr(out, "files") <- attr(pairs, "files")
  out
}

# With `link = "all"`, every copy of the empty sequence pairs with the partners of its first
# copy: the star rows plus an edge from the first copy to each other one, when it has a pair.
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

#' Similarity network as a graph or a sparse matrix
#'
#' The network of [sequence_pairs()] as an igraph graph or as a sparse adjacency matrix of the
#' Matrix package (both packages are optional; install them to use these functions).
#'
#' @inheritParams sequence_pairs
#' @return `sequence_graph()`: an undirected igraph graph with one vertex per input sequence,
#'   in input order (the rows of `x`, then those of `y`), isolated sequences included, and one
#'   edge per pair with the edge attribute `distance`. The vertex names are the identifiers
#'   (`id_column`) when every sequence has a distinct one, else the positions (`"1"`, `"2"`,
#'   ...; with `y`, `"x1"`, ..., `"y1"`, ...). The vertex attributes are the input columns
#'   (or `sequence` for a character vector, plus label vectors given as `by`); with `y`, the
#'   logical attribute `type` is `TRUE` for the sequences of `y`, as igraph's bipartite
#'   functions expect. A dropped `NA` sequence stays an isolated vertex.
#' @seealso [sequence_pairs()], [sequence_clusters()]
#' @examples
#' path <- system.file("extdata", "demo_cdr3.tsv", package = "Quorvel")
#' cdr3 <- utils::read.delim(path)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- sequence_graph(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#'   print(g, max.lines = 0)
#' }
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   a <- sequence_adjacency(cdr3, sequence_column = "cdr3", by = "v_gene", nthreads = 2)
#'   summary(Matrix::rowSums(a))
#' }
#' @export
sequence_graph <- function(x, y = NULL, max_distance = 1, max_fraction = NULL,
                           metric = c("levenshtein", "hamming", "damerau", "nw", "sw"),
                           by = NULL, link = c("all", "star"), nthreads = NULL,
                           progress = NULL, sequence_column = "junction_aa",
                           id_column = "sequence_id", na = c("error", "drop"),
                           subst_matrix = NULL, gap_open = -10L, gap_extend = -1L) {
  need_package("igraph", "sequence_graph")
  plan <- search_plan(environment(), distance_given = !missing(max_distance))
  pairs <- search_pairs(plan)$pairs
  vertices <- vertex_columns(plan, data_columns = TRUE)
  ids <- vertex_names(plan)
  to_offset <- if (is.null(plan$y)) 0L else plan$x$n
  edges <- data.frame(from = ids[pairs$from], to = ids[pairs$to + to_offset],
                      distance = pairs$distance, stringsAsFactors = FALSE)
  vertices <- cbind(data.frame(name = ids, stringsAsFactors = FALSE),
                    vertices[setdiff(names(vertices), "name")])
  igraph::graph_from_data_frame(edges, directed = FALSE, vertices = vertices)
}

#' @rdname sequence_graph
#' @param value `"adjacency"` stores 1 for every pair; `"distance"` stores the distance of the
#'   pair (an explicit 0 for identical sequences).
#' @return `sequence_adjacency()`: for one set, a symmetric sparse matrix (`dsCMatrix`) with
#'   one row and column per sequence of `x`; with `y`, a `dgCMatrix` with the sequences of `x`
#'   as rows and those of `y` as columns. The dimnames are the identifiers when present.
#' @export
sequence_adjacency <- function(x, y = NULL, max_distance = 1, max_fraction = NULL,
                               metric = c("levenshtein", "hamming", "damerau", "nw", "sw"),
                               by = NULL, link = c("all", "star"), nthreads = NULL,
                               progress = NULL, sequence_column = "junction_aa",
                               id_column = "sequence_id", na = c("error", "drop"),
                               subst_matrix = NULL, gap_open = -10L, gap_extend = -1L,
                               value = c("adjacency", "distance")) {
  need_package("Matrix", "sequence_adjacency")
  value <- choose_option(value, c("adjacency", "distance"), "value")
  plan <- search_plan(environment(), distance_given = !missing(max_distance))
  pairs <- search_pairs(plan)$pairs
  entries <- if (value == "adjacency") rep(1, nrow(pairs)) else as.numeric(pairs$distance)
  target <- if (is.null(plan$y)) plan$x else plan$y
  Matrix::sparseMatrix(i = pairs$from, j = pairs$to, x = entries,
                       dims = c(plan$x$n, target$n), symmetric = is.null(plan$y),
                       dimnames = list(plan$x$ids, target$ids))
}

# Everything the search needs, checked, from the arguments of one of the functions above
# (read from its environment, so that the four share one list of arguments).
search_plan <- function(args, distance_given) {
  na <- choose_option(args$na, c("error", "drop"), "na")
  metric <- resolve_metric(args$metric)
  plan <- list(
    link = choose_option(args$link, c("all", "star"), "link"),
    metric = metric,
    threshold = search_threshold(args$max_distance, distance_given, args$max_fraction),
    threads = quorvel_threads(args$nthreads),
    progress = resolve_progress(args$progress),
    na = na,
    sequence_column = args$sequence_column,
    id_column = args$id_column
  )
  from_files <- !is.null(args$file) || !is.null(args$y_file)
  if (from_files) {
    check_file_sources(args)
    plan$x <- read_file_set(args$file, "file", args$sequence_column, args$id_column)
    if (!is.null(args$y_file)) {
      plan$y <- read_file_set(args$y_file, "y_file", args$sequence_column, args$id_column)
    }
    plan$by_columns <- file_label_columns(args$by, plan)
    plan$labels <- list(values = list(), codes = list())
  } else {
    if (is.null(args$x)) cli::cli_abort("Give {.arg x} or {.arg file}.", call = NULL)
    plan$x <- read_set(args$x, "x", args$sequence_column, args$id_column, na)
    if (!is.null(args$y)) {
      plan$y <- read_set(args$y, "y", args$sequence_column, args$id_column, na)
      plan$y$offset <- plan$x$n
    }
    plan$labels <- read_labels(args$by, plan$x, plan$y)
  }
  plan$scoring <- read_scoring(metric, args$subst_matrix, args$gap_open, args$gap_extend)
  plan
}

# Sets from files come both from files: labels from a file are compared as their texts, which
# in-memory labels (where NA is a label of its own) cannot match.
check_file_sources <- function(args) {
  if (!is.null(args$x) && !is.null(args$file)) {
    cli::cli_abort("Give {.arg x} or {.arg file}, not both.", call = NULL)
  }
  if (is.null(args$file)) {
    cli::cli_abort("Give {.arg y_file} together with {.arg file}.", call = NULL)
  }
  if (!is.null(args$y)) {
    cli::cli_abort("With {.arg file}, give the target set as {.arg y_file}, not {.arg y}.",
                   call = NULL)
  }
}

# A set still in its file: the path and the header, checked; its sequences, identifiers and
# labels come back from the engine only when the result needs them.
read_file_set <- function(file, arg, sequence_column, id_column) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    cli::cli_abort("{.arg {arg}} must be a single path.", call = NULL)
  }
  path <- path.expand(file)
  if (!file.exists(path) || dir.exists(path)) {
    cli::cli_abort("{.arg {arg}} is {.file {file}}, which is not an existing file.", call = NULL)
  }
  if (!is.character(sequence_column) || length(sequence_column) != 1L ||
      is.na(sequence_column)) {
    cli::cli_abort("{.arg sequence_column} must be one column name.", call = NULL)
  }
  header <- read_tsv_header_cpp(path)
  if (!sequence_column %in% header) {
    cli::cli_abort("Column {.code {sequence_column}} not found in {.arg {arg}}.", call = NULL)
  }
  has_id <- is.character(id_column) && length(id_column) == 1L && id_column %in% header
  list(file = path, arg = arg, header = header, has_id = has_id, offset = 0L)
}

file_label_columns <- function(by, plan) {
  if (is.null(by)) return(character())
  if (!is.character(by) || length(by) < 1L || length(by) > 2L || anyNA(by)) {
    cli::cli_abort("With {.arg file}, {.arg by} must name one or two columns.", call = NULL)
  }
  for (set in plan_sets(plan)) {
    for (column in by) {
      if (!column %in% set$header) {
        cli::cli_abort("Column {.code {column}} named in {.arg by} not found in {.arg {set$arg}}.",
                       call = NULL)
      }
    }
  }
  by
}

plan_sets <- function(plan) if (is.null(plan$y)) list(plan$x) else list(plan$x, plan$y)

# match.arg() with a message that names the argument.
choose_option <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1]])
  if (is.character(value) && length(value) == 1L && !is.na(value)) {
    hit <- tryCatch(match.arg(value, choices), error = function(e) NULL)
    if (!is.null(hit)) return(hit)
  }
  shown <- if (is.character(value) && length(value) == 1L) encodeString(value, quote = '"')
           else paste(deparse(value), collapse = " ")
  cli::cli_abort("{.arg {arg}} must be one of {.or {.val {choices}}}, not {shown}.",
                 call = NULL)
}

resolve_metric <- function(metric) {
  if (is.character(metric) && length(metric) == 1L && !is.na(metric)) {
    if (metric == "lv") return("levenshtein")
    if (metric == "dl") return("damerau")
    if (metric == "osa") {
      cli::cli_abort(paste("{.arg metric} {.val osa} (optimal string alignment, the restricted",
                           "Damerau distance) is not offered; use {.val damerau} for the",
                           "unrestricted Damerau-Levenshtein distance."), call = NULL)
    }
  }
  choose_option(metric, metric_choices, "metric")
}

is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)

resolve_progress <- function(progress) {
  if (is.null(progress)) return(interactive())
  if (!is_flag(progress)) {
    cli::cli_abort("{.arg progress} must be {.code TRUE}, {.code FALSE} or {.code NULL}.",
                   call = NULL)
  }
  progress
}

is_number <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v)

# The engine's threshold: 1 or more is an edit count, below 1 a fraction of the longer length
# (0 is then the fraction that allows identical sequences only).
search_threshold <- function(max_distance, distance_given, max_fraction) {
  if (!is.null(max_fraction)) {
    if (distance_given) {
      cli::cli_abort("Give {.arg max_distance} or {.arg max_fraction}, not both.", call = NULL)
    }
    if (!is_number(max_fraction) || max_fraction < 0 || max_fraction >= 1) {
      cli::cli_abort("{.arg max_fraction} must be a number from 0 up to, but not including, 1.",
                     call = NULL)
    }
    return(as.numeric(max_fraction))
  }
  if (!is_number(max_distance) || !is.finite(max_distance) || max_distance < 0 ||
      max_distance != trunc(max_distance)) {
    cli::cli_abort("{.arg max_distance} must be a whole number, 0 or more.", call = NULL)
  }
  as.numeric(max_distance)
}

# One set of sequences: the texts (NA kept, so positions stay those of the input), the
# positions searched, the identifiers and the data frame, if any.
read_set <- function(x, arg, sequence_column, id_column, na) {
  data <- NULL
  ids <- NULL
  what <- arg
  if (is.data.frame(x)) {
    if (!is.character(sequence_column) || length(sequence_column) != 1L ||
        is.na(sequence_column)) {
      cli::cli_abort("{.arg sequence_column} must be one column name.", call = NULL)
    }
    if (!sequence_column %in% names(x)) {
      cli::cli_abort("Column {.code {sequence_column}} not found in {.arg {arg}}.", call = NULL)
    }
    data <- x
    what <- paste0(arg, "$", sequence_column)
    if (is.character(id_column) && length(id_column) == 1L && id_column %in% names(x)) {
      ids <- as.character(x[[id_column]])
    }
    x <- x[[sequence_column]]
  }
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) {
    cli::cli_abort(paste("{.arg {what}} must be a character vector or a factor of sequences,",
                         "not {.obj_type_friendly {x}}."), call = NULL)
  }
  if (length(x) > .Machine$integer.max) {
    cli::cli_abort("{.arg {what}} has more than 2147483647 sequences.", call = NULL)
  }
  missing <- which(is.na(x))
  if (length(missing) > 0L && na == "error") {
    cli::cli_abort(paste("{.arg {what}} has an NA sequence at position {missing[1]};",
                         "use {.code na = \"drop\"} to leave NA sequences out."), call = NULL)
  }
  kept <- if (length(missing) > 0L) which(!is.na(x)) else seq_along(x)
  list(seq = enc2utf8(x), kept = kept, ids = ids, data = data, n = length(x), offset = 0L)
}

# The `by` labels as one vector per label set over the sequences of x and then y (values
# for the columns of the result) and as integer codes, which the engine compares as texts
# (so that NA is a label of its own, distinct from the text "NA").
read_labels <- function(by, set_x, set_y) {
  if (is.null(by)) return(list(values = list(), codes = list()))
  sets <- if (is.null(set_y)) list(x = set_x) else list(x = set_x, y = set_y)
  total <- sum(vapply(sets, `[[`, 0L, "n"))
  all_frames <- all(vapply(sets, function(s) !is.null(s$data), TRUE))
  if (is.character(by) && all_frames) {
    if (length(by) < 1L || length(by) > 2L || anyNA(by)) {
      cli::cli_abort("{.arg by} must name one or two columns, not {length(by)}.", call = NULL)
    }
    values <- lapply(by, function(column) {
      parts <- lapply(names(sets), function(arg) {
        data <- sets[[arg]]$data
        if (!column %in% names(data)) {
          cli::cli_abort("Column {.code {column}} named in {.arg by} not found in {.arg {arg}}.",
                         call = NULL)
        }
        label_vector(data[[column]])
      })
      do.call(c, parts)
    })
    names(values) <- by
  } else {
    values <- if (is.list(by) && !is.data.frame(by)) by else list(by)
    if (length(values) < 1L || length(values) > 2L) {
      cli::cli_abort("{.arg by} must hold one or two sets of labels, not {length(values)}.",
                     call = NULL)
    }
    if (is.null(names(values))) names(values) <- paste0("by", seq_along(values))
    names(values)[!nzchar(names(values))] <- paste0("by", which(!nzchar(names(values))))
    values <- lapply(values, function(v) {
      if (!is.atomic(v) && !is.factor(v)) {
        cli::cli_abort("{.arg by} must hold vectors of labels, not {.obj_type_friendly {v}}.",
                       call = NULL)
      }
      if (length(v) != total) {
        cli::cli_abort(paste("{.arg by} must hold one label per sequence ({total}),",
                             "not {length(v)}."), call = NULL)
      }
      label_vector(v)
    })
  }
  list(values = values, codes = lapply(values, function(v) match(v, unique(v))))
}

label_vector <- function(v) if (is.factor(v)) as.character(v) else v

read_scoring <- function(metric, subst_matrix, gap_open, gap_extend) {
  if (!metric %in% c("nw", "sw")) return(list(matrix = NULL, gap_open = -10L, gap_extend = -1L))
  if (!is.null(subst_matrix) &&
      (!is.matrix(subst_matrix) || !is.numeric(subst_matrix) || is.null(rownames(subst_matrix)))) {
    cli::cli_abort(paste("{.arg subst_matrix} must be {.code NULL} or a numeric matrix whose",
                         "row names are the residues."), call = NULL)
  }
  for (arg in c("gap_open", "gap_extend")) {
    v <- if (arg == "gap_open") gap_open else gap_extend
    if (!is_number(v) || v != trunc(v) || abs(v) > .Machine$integer.max) {
      cli::cli_abort("{.arg {arg}} must be a whole number.", call = NULL)
    }
  }
  list(matrix = subst_matrix, gap_open = as.integer(gap_open), gap_extend = as.integer(gap_extend))
}

need_package <- function(package, fun) {
  if (!requireNamespace(package, quietly = TRUE)) {
    cli::cli_abort(c("{.fun {fun}} needs the {.pkg {package}} package.",
                     i = "Install it with {.code install.packages(\"{package}\")}."),
                   call = NULL)
  }
}

# Identity of each searched sequence of one set: equal numbers (the position of the first
# copy) for the same sequence with the same labels. `labels` are integer codes of the
# searched positions; each is folded in as one exact double key.
identity_ids <- function(sequences, labels) {
  ids <- match(sequences, sequences)
  for (codes in labels) {
    key <- (as.numeric(ids) - 1) * (max(codes, 0L) + 1) + codes
    ids <- match(key, key)
  }
  ids
}

# The labels of the searched positions of one set, as codes.
set_codes <- function(plan, set) {
  lapply(plan$labels$codes, function(codes) codes[set$offset + set$kept])
}

# The pairs as data.frame(from, to, distance), 1-based positions of the input, sorted, and the
# plan, whose file sets now hold the columns the engine gave back.
search_pairs <- function(plan) {
  found <- run_engine(plan)
  rows <- found$pairs
  if (!is.null(rows$estimate)) {
    check_output_size(rows$estimate, rows$reason)
    cli::cli_abort("The result would have at least {rows$estimate} rows.", call = NULL)
  }
  if (!is.null(found$x_columns)) plan <- adopt_file_columns(plan, found)
  if (is.null(plan$y)) {
    from <- input_positions(plan$x, pmin(rows$from, rows$to))
    to <- input_positions(plan$x, pmax(rows$from, rows$to))
    sorted <- order(from, to, method = "radix")
    from <- from[sorted]
    to <- to[sorted]
    distance <- rows$distance[sorted]
  } else {
    # Query against target rows come by query position, then target position.
    from <- input_positions(plan$x, rows$from)
    to <- input_positions(plan$y, rows$to)
    distance <- rows$distance
  }
  list(pairs = data.frame(from = from, to = to, distance = as.integer(distance)), plan = plan)
}

# Positions of the searched sequences of a set, as positions of its input. A set read from a
# file searches every row.
input_positions <- function(set, searched) {
  if (is.null(set$kept)) searched else set$kept[searched]
}

# File sets given back by the engine become sets as read_set() makes them from data frames.
adopt_file_columns <- function(plan, found) {
  as_frame <- function(columns) {
    structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
  }
  plan$x <- read_set(as_frame(found$x_columns), "file", plan$sequence_column, plan$id_column,
                     plan$na)
  if (!is.null(plan$y)) {
    plan$y <- read_set(as_frame(found$y_columns), "y_file", plan$sequence_column,
                       plan$id_column, plan$na)
    plan$y$offset <- plan$x$n
  }
  plan$labels <- read_labels(if (length(plan$by_columns)) plan$by_columns, plan$x, plan$y)
  plan
}

# Stops before a result that cannot be held: more rows than a data frame has, or more bytes
# than the memory limit.
check_output_size <- function(rows, reason) {
  if (rows <= 0) return(invisible())
  shown <- format(rows, big.mark = ",", scientific = FALSE, trim = TRUE)
  if (rows > .Machine$integer.max) {
    cli::cli_abort(paste("The result would have at least {shown} rows ({reason}), more than",
                         "the 2,147,483,647 a data frame can hold; {.code link = \"star\"}",
                         "links copies of a sequence with far fewer rows."), call = NULL)
  }
  limit <- memory_limit()
  if (rows * bytes_per_row > limit) {
    need <- format_bytes(rows * bytes_per_row)
    have <- format_bytes(limit)
    cli::cli_abort(paste("The result would have at least {shown} rows ({reason}), about",
                         "{need}, more than the {have} allowed by",
                         "{.code options(Quorvel.memory_limit)} or the memory available;",
                         "{.code link = \"star\"} links copies of a sequence with far fewer",
                         "rows."), call = NULL)
  }
  invisible()
}

memory_limit <- function() {
  limit <- getOption("Quorvel.memory_limit")
  if (!is.null(limit)) {
    if (!is_number(limit) || limit < 0) {
      cli::cli_abort("{.code options(Quorvel.memory_limit)} must be a number of bytes.",
                     call = NULL)
    }
    return(as.numeric(limit))
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
  if (length(kb) == 1L && !is.na(kb)) kb * 1024 else Inf
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- min(max(0, floor(log(bytes, 1000))), length(units) - 1)
  paste(format(signif(bytes / 1000^power, 3), scientific = FALSE), units[power + 1])
}

# The one call into the engine. `progress` reaches the search here, and only here. Sizes
# beyond `row_limit()` come back as an estimate instead of rows.
run_engine <- function(plan) {
  sets <- lapply(plan_sets(plan), engine_set, plan = plan)
  with_threads(plan$threads, sequence_pairs_cpp(
    sets[[1]], if (length(sets) > 1L) sets[[2]], plan$threshold, plan$metric,
    plan$scoring$matrix, plan$scoring$gap_open, plan$scoring$gap_extend, plan$link == "star",
    row_limit(), plan$progress, plan$threads
  ))
}

# A set as the engine reads it: the searched sequences and their label codes (as texts), or
# the file and its columns: the sequences, the labels, then what else the result shows.
engine_set <- function(set, plan) {
  if (is.null(set$file)) {
    codes <- set_codes(plan, set)
    return(list(sequences = set$seq[set$kept], labels = lapply(codes, as.character)))
  }
  give_back <- isTRUE(plan$give_back)
  columns <- c(plan$sequence_column, plan$by_columns)
  if (give_back && set$has_id) columns <- union(columns, plan$id_column)
  list(path = set$file, columns = columns, labels = length(plan$by_columns),
       give_back = give_back)
}

# The most rows a result may have: what a data frame holds, and the memory limit.
row_limit <- function() {
  min(.Machine$integer.max, floor(memory_limit() / bytes_per_row))
}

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
