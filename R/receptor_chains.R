# Receptors of several chains: sequence_pairs(), sequence_clusters(), sequence_graph() and
# sequence_adjacency() with several sequence columns (such as c("cdr3_alpha", "cdr3_beta")).
# The distance of two receptors is the weighted sum of their per-column distances. Every weight
# is positive and every distance 0 or more, so a pair whose sum is within the limit T lies
# within T / weight on each column on its own (combine = "sum"), and within T on each column
# under combine = "each". One column is searched at its limit, with the exact candidate search
# of its metric: the column of the largest weight, whose limit T / weight is the smallest (the
# first such column on a tie, so the first column under "each"). A pair it misses lies beyond
# that column's limit, so no receptor pair is lost. The other columns are then computed for
# the pairs it found only (pair_distances_cpp, on the team, with the search's own pair check at
# each column's limit) and a pair is kept when each column lies within its limit and, for the
# sum, when the sum is within T: the same pairs as searching every column and intersecting.

# The pairs of a call with several columns, as list(pairs, plan): the pairs by input position
# and the plan of the searched column, whose sets keep only the receptors every column keeps.
# `args` are the call's other arguments, by name; `give_back` as search_plan() takes it.
chain_search <- function(x, y, max_distance, columns, weights, combine, args,
                         give_back = FALSE) {
  combine <- choose_option(combine, c("sum", "each"), "combine")
  check_chain_frames(x, y, columns)
  weights <- chain_weights(weights, columns)
  if (!identical(args$link, "all") && !identical(args$link, c("all", "star"))) {
    cli::cli_abort(paste("{.code link = \"star\"} is not offered with several sequence",
                         "columns: copies of one chain need not be copies of the receptor."),
                   call = NULL)
  }
  if (!is_number(max_distance) || max_distance < 0) {
    cli::cli_abort("{.arg max_distance} must be a number, 0 or more.", call = NULL)
  }
  metric <- resolve_metric(args$metric)
  # A whisker above T / weight, so that rounding never drops a pair the sum keeps.
  limits <- if (combine == "sum") max_distance / weights * (1 + 1e-12)
            else rep(max_distance, length(columns))
  if (!metric_fact(metric, "numeric_distance")) limits <- floor(limits)
  options <- chain_options(args$metric_options, columns)
  plans <- lapply(seq_along(columns), function(c) {
    search_plan(x = x, y = y, max_distance = limits[c], distance_given = TRUE,
                max_fraction = NULL, metric = args$metric, by = args$by, link = "all",
                nthreads = args$nthreads, progress = args$progress,
                sequence_column = columns[[c]], id_column = args$id_column, na = args$na,
                subst_matrix = args$subst_matrix, gap_open = args$gap_open %||% -10L,
                gap_extend = args$gap_extend %||% -1L, unknown = args$unknown,
                metric_options = options[[c]],
                gaps_given = c(!is.null(args$gap_open), !is.null(args$gap_extend)),
                give_back = give_back)
  })
  searched <- which.max(weights)
  plan <- plans[[searched]]
  for (arg in c("x", "y")) {
    if (is.null(plan[[arg]])) next
    plan[[arg]]$kept <- Reduce(intersect, lapply(plans, function(p) p[[arg]]$kept))
  }
  found <- search_pairs(plans[[searched]])$pairs
  found <- found[keeps_both(found, plan), , drop = FALSE]
  # The weighted distances, summed in column order.
  weighted <- vector("list", length(columns))
  weighted[[searched]] <- weights[searched] * as.numeric(found$distance)
  for (c in setdiff(seq_along(columns), searched)) {
    p <- plans[[c]]
    weighted[[c]] <- weights[c] * with_threads(p$threads, pair_distances_cpp(
      p$x$seq, if (!is.null(p$y)) p$y$seq, found$from, found$to, p$threshold, p$metric,
      p$scoring$matrix, p$scoring$gap_open, p$scoring$gap_extend, p$threads, p$scoring$options
    ))
  }
  distance <- Reduce(`+`, weighted)
  keep <- !is.na(distance)
  if (combine == "sum") keep <- keep & distance <= max_distance
  pairs <- data.frame(from = found$from[keep], to = found$to[keep], distance = distance[keep])
  pairs <- pairs[order(pairs$from, pairs$to, method = "radix"), , drop = FALSE]
  rownames(pairs) <- NULL
  list(pairs = pairs, plan = plan)
}

# Whether both receptors of each row are searched in every column (`plan`'s kept).
keeps_both <- function(pairs, plan) {
  kept_in <- function(set) {
    k <- logical(set$n)
    k[set$kept] <- TRUE
    k
  }
  x_kept <- kept_in(plan$x)
  y_kept <- if (is.null(plan$y)) x_kept else kept_in(plan$y)
  x_kept[pairs$from] & y_kept[pairs$to]
}

# The arguments of a several-column call that search_plan() reads, by name; the gap values
# only when the caller gave them (the alignment distance has defaults of its own).
chain_args <- function(metric, by, link, nthreads, progress, id_column, na, subst_matrix,
                       unknown, metric_options, gap_open, gap_extend, gaps_given) {
  args <- list(metric = metric, by = by, link = link, nthreads = nthreads, progress = progress,
               id_column = id_column, na = na, subst_matrix = subst_matrix, unknown = unknown,
               metric_options = metric_options)
  if (gaps_given[1]) args$gap_open <- gap_open
  if (gaps_given[2]) args$gap_extend <- gap_extend
  args
}

# sequence_pairs() with several columns: the rows alone.
chain_pairs <- function(x, y, max_distance, columns, weights, combine, args) {
  chain_search(x, y, max_distance, columns, weights, combine, args)$pairs
}

check_chain_frames <- function(x, y, columns) {
  if (!is.character(columns) || anyNA(columns) || anyDuplicated(columns)) {
    cli::cli_abort("{.arg sequence_column} must name distinct columns.", call = NULL)
  }
  sets <- Filter(Negate(is.null), list(x = x, y = y))
  for (arg in names(sets)) {
    if (!is.data.frame(sets[[arg]])) {
      cli::cli_abort(paste("With several {.arg sequence_column}s, {.arg {arg}} must be a data",
                           "frame holding them."), call = NULL)
    }
    check_columns_present(columns, names(sets[[arg]]), "sequence_column", "{.arg {arg}}")
  }
}

chain_weights <- function(weights, columns) {
  if (is.null(weights)) return(rep(1, length(columns)))
  if (!is.numeric(weights) || length(weights) != length(columns) || anyNA(weights) ||
      any(!is.finite(weights)) || any(weights <= 0)) {
    cli::cli_abort(paste("{.arg weights} must be {length(columns)} positive numbers, one per",
                         "sequence column."), call = NULL)
  }
  as.numeric(weights)
}

# The pairs and plan of a call of sequence_clusters(), sequence_graph() or
# sequence_adjacency() with several sequence columns, read from that call's frame `frame`
# (its environment()): the checks of check_chain_call(), then chain_search(). A function
# without `shards` and `output_dir` passes NULL for them.
chain_call_search <- function(frame, give_back) {
  given <- function(arg) !eval(call("missing", as.name(arg)), frame)
  check_chain_call(frame$file, frame$y_file, frame$shards, frame$output_dir, frame$max_fraction,
                   FALSE, frame$metric, frame$max_distance, !given("max_distance"))
  args <- chain_args(frame$metric, frame$by, frame$link, frame$nthreads, frame$progress,
                     frame$id_column, frame$na, frame$subst_matrix, frame$unknown,
                     frame$metric_options, frame$gap_open, frame$gap_extend,
                     c(given("gap_open"), given("gap_extend")))
  chain_search(frame$x, frame$y, frame$max_distance, frame$sequence_column, frame$weights,
               frame$combine, args, give_back = give_back)
}

# What a call with several sequence columns does not offer; a numeric metric's `max_distance`
# has no default there either.
check_chain_call <- function(file, y_file, shards, output_dir, max_fraction, columns, metric,
                             max_distance, distance_missing) {
  if (!is.null(file) || !is.null(y_file) || !is.null(shards) || !is.null(output_dir) ||
      isTRUE(columns) || !is.null(max_fraction)) {
    cli::cli_abort(paste("With several {.arg sequence_column}s, {.arg file}, {.arg shards},",
                         "{.arg output_dir}, {.arg max_fraction} and {.code columns = TRUE}",
                         "are not offered."), call = NULL)
  }
  if (metric_fact(resolve_metric(metric), "numeric_distance") && distance_missing) {
    numeric_threshold(resolve_metric(metric), max_distance, FALSE, NULL)
  }
  invisible()
}

# `metric_options` for each column: one list for all, or (an unnamed list with one entry per
# column, each NULL or a list) each column's own, such as TCRdist's CDR1 and CDR2 loops with
# list(dist_weight = 1, gap_penalty = 4, ntrim = 0, ctrim = 0, fixed_gappos = TRUE).
chain_options <- function(metric_options, columns) {
  per_column <- is.list(metric_options) && length(metric_options) == length(columns) &&
    is.null(names(metric_options)) &&
    all(vapply(metric_options, function(o) is.null(o) || is.list(o), TRUE))
  if (per_column) metric_options else rep(list(metric_options), length(columns))
}
