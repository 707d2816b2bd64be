# Receptors of several chains: sequence_pairs() with several sequence columns (such as
# c("cdr3_alpha", "cdr3_beta")). The distance of two receptors is the weighted sum of their
# per-column distances. Every weight is positive and every distance 0 or more, so a pair whose
# sum is within the limit T lies within T / weight on each column on its own: each column is
# searched exactly at that limit (combine = "sum"), or at T (combine = "each"), and a pair is
# kept when every column finds it and, for the sum, when the sum is within T. Each column's
# search is exact, so no pair is lost.

# The pairs of a call of sequence_pairs() with several columns; `args` are its other
# arguments, by name.
chain_pairs <- function(x, y, max_distance, columns, weights, combine, args) {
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
  found <- NULL
  for (c in seq_along(columns)) {
    # A whisker above T / weight, so that rounding never drops a pair the sum keeps.
    limit <- if (combine == "sum") max_distance / weights[c] * (1 + 1e-12) else max_distance
    if (!metric_fact(resolve_metric(args$metric), "numeric_distance")) limit <- floor(limit)
    pairs <- do.call(sequence_pairs, c(list(x = x, y = y, max_distance = limit,
                                            sequence_column = columns[[c]], link = "all"),
                                       args[setdiff(names(args), "link")]))
    pairs$distance <- weights[c] * as.numeric(pairs$distance)
    found <- if (is.null(found)) pairs else {
      joined <- merge(found, pairs, by = c("from", "to"), sort = FALSE)
      data.frame(from = joined$from, to = joined$to,
                 distance = joined$distance.x + joined$distance.y)
    }
  }
  if (combine == "sum") found <- found[found$distance <= max_distance, , drop = FALSE]
  found <- found[order(found$from, found$to, method = "radix"), , drop = FALSE]
  rownames(found) <- NULL
  found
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
