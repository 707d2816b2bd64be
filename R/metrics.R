# The metrics as the R functions know them: the engine's own table (metric_table_cpp()), one
# row per metric, joined with the few facts only the R layer reads, and the engine's sizes (the
# bytes a result row takes, the largest edit budget it builds a deletion index for). Every R
# file asks here instead of naming metrics; test-metrics.R holds the R facts against the
# engine's. The engine's answer is read once per session, on R's thread, and kept in `the`.

the <- new.env(parent = emptyenv())

# What the R layer adds to the engine's row of each metric:
# * alias: the name stringdist gives the same distance, accepted as `metric`.
# * equal_lengths: only sequences of equal length pair (substitutions only), so an edit never
#   shifts a residue and the length difference of a pair is 0.
# * spoiled_per_edit: how many segments of a cut sequence one unit of distance can spoil: a
#   substitution, insertion or deletion spoils the one segment it falls in, a transposition of
#   cost c at most c + 1 (the two positions it swaps may straddle a cut). NA for alignments.
# * numeric_distance: the distance is a real number (its column is double), not a whole count;
#   the threshold is then any number of 0 or more, never a fraction of the length.
metric_notes <- data.frame(
  name = c("levenshtein", "hamming", "damerau", "nw", "sw", "tcrdist", "alignment"),
  alias = c("lv", NA, "dl", NA, NA, NA, NA),
  equal_lengths = c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE),
  spoiled_per_edit = c(1L, 1L, 2L, NA, NA, NA, NA),
  numeric_distance = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE),
  stringsAsFactors = FALSE
)

# The engine's list(metrics, edge_row_bytes, max_indexed_budget).
engine_facts <- function() {
  if (is.null(the$engine)) the$engine <- metric_table_cpp()
  the$engine
}

# One row per metric, in the engine's order: the engine's columns (name, reads_matrix,
# candidates, length_test, profile_screen, copies_at_zero), `links_copies` and the notes above.
# Under a metric that counts edits, TCRdist and the alignment distance a nonempty sequence is at
# distance 0 from its copies, so copies are always linked (the engine counts their rows before
# the search); under "nw" and "sw" the distance of a sequence to itself is 5 times its length
# less its score, which may exceed the limit.
metric_table <- function() {
  if (is.null(the$metrics)) {
    engine <- engine_facts()$metrics
    notes <- metric_notes[match(engine$name, metric_notes$name), -1L, drop = FALSE]
    table <- cbind(engine, links_copies = engine$copies_at_zero, notes)
    rownames(table) <- NULL
    the$metrics <- table
  }
  the$metrics
}

metric_names <- function() metric_table()$name

# The value of column `fact` for `metric` (a name of the table).
metric_fact <- function(metric, fact) {
  table <- metric_table()
  table[[fact]][match(metric, table$name)]
}

# Bytes one result row takes at its peak: the engine's row in its buffer and the row's
# elements in R.
row_bytes <- function() engine_facts()$edge_row_bytes

# The largest edit budget the engine indexes by deletion variants; above it, it scans.
indexed_budget <- function() engine_facts()$max_indexed_budget

# The metric a user asked for: a name of the table or its alias; stringdist's "osa" is refused
# with the reason.
resolve_metric <- function(metric) {
  if (is.character(metric) && length(metric) == 1L && !is.na(metric)) {
    table <- metric_table()
    aliased <- match(metric, table$alias)
    if (!is.na(aliased)) return(table$name[aliased])
    if (metric == "osa") {
      cli::cli_abort(paste("{.arg metric} {.val osa} (optimal string alignment, the restricted",
                           "Damerau distance) is not offered; use {.val damerau} for the",
                           "unrestricted Damerau-Levenshtein distance."), call = NULL)
    }
  }
  choose_option(metric, metric_names(), "metric")
}

# The metric options of TCRdist and their defaults.
tcrdist_defaults <- list(dist_weight = 3, gap_penalty = 12, ntrim = 3L, ctrim = 2L,
                         fixed_gappos = FALSE)

# `metric_options` checked for `metric`: the complete TCRdist options, or NULL for the metrics
# that take none.
read_metric_options <- function(metric, metric_options) {
  if (!is.null(metric_options) && (!is.list(metric_options) || is.data.frame(metric_options) ||
      (length(metric_options) > 0L && (is.null(names(metric_options)) ||
                                       !all(nzchar(names(metric_options))))))) {
    cli::cli_abort("{.arg metric_options} must be {.code NULL} or a named list.", call = NULL)
  }
  if (metric != "tcrdist") {
    if (length(metric_options) > 0L) {
      cli::cli_abort(c(
        "{.arg metric_options} is for {.code metric = \"tcrdist\"}, not {.val {metric}}.",
        i = if (metric %in% c("nw", "sw", "alignment"))
          "Its scoring is set by {.arg subst_matrix}, {.arg gap_open} and {.arg gap_extend}."
      ), call = NULL)
    }
    return(NULL)
  }
  known <- names(tcrdist_defaults)
  unknown <- setdiff(names(metric_options), known)
  if (length(unknown) > 0L) {
    cli::cli_abort(c(
      "{.arg metric_options} has {cli::qty(length(unknown))}unknown option{?s} {.val {unknown}}.",
      i = "The options of {.val tcrdist} are {.val {known}}."
    ), call = NULL)
  }
  if (anyDuplicated(names(metric_options))) {
    cli::cli_abort("{.arg metric_options} names an option more than once.", call = NULL)
  }
  options <- utils::modifyList(tcrdist_defaults, metric_options %||% list())
  for (name in c("dist_weight", "gap_penalty")) {
    v <- options[[name]]
    if (!is_number(v) || !is.finite(v) || v < 0) {
      cli::cli_abort("{.code metric_options${name}} must be a finite number, 0 or more.",
                     call = NULL)
    }
    options[[name]] <- as.numeric(v)
  }
  for (name in c("ntrim", "ctrim")) {
    v <- options[[name]]
    if (!is_whole(v) || v < 0 || v > 1e6) {
      cli::cli_abort("{.code metric_options${name}} must be a whole number, 0 or more.",
                     call = NULL)
    }
    options[[name]] <- as.integer(v)
  }
  if (!is_flag(options$fixed_gappos)) {
    cli::cli_abort("{.code metric_options$fixed_gappos} must be {.code TRUE} or {.code FALSE}.",
                   call = NULL)
  }
  options[known]
}

# TCRdist and the alignment distance are searched in this process only: `fun` (with `what` it
# does) refuses them.
refuse_numeric_metric <- function(metric, fun, what = "split the search into shards") {
  metric <- resolve_metric(metric)
  if (metric_fact(metric, "numeric_distance")) {
    cli::cli_abort("{.fn {fun}} cannot {what} under {.code metric = {.val {metric}}}.",
                   call = NULL)
  }
  invisible(metric)
}
