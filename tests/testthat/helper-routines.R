# How the tests and tools/fuzz.R call the routines. fast_edge_list takes no thread count: it runs
# with the OpenMP default, which edge_list sets for the one call and then puts back. Every
# routine's own way of taking its thread count is in the harness table (helper-routine-table.R).

edge_list <- function(sequences, threshold, group1_labels = NULL, group2_labels = NULL,
                      match_group1 = FALSE, match_group2 = FALSE, metric = "levenshtein",
                      normalize = "none", subst_matrix = NULL, gap_open = -10L,
                      gap_extend = -1L, link_mode = "star", threads = 2L) {
  Quorvel:::with_threads(threads, fast_edge_list(
    sequences, threshold, group1_labels, group2_labels, match_group1, match_group2, metric,
    normalize, subst_matrix, gap_open, gap_extend, link_mode
  ))
}

# A routine of the harness table on `args`, its arguments but the thread count, at `threads`.
call_routine <- function(routine, args, threads) table_call(routine, args, threads)

# run_child() with the harness table sourced and teams that are not bounded by the work while
# `body` runs, so that small inputs run on the threads they ask for, as in the test session
# (setup-teams.R); the child's closing call then runs as users' calls do.
table_child <- function(body, limits = "", lines = 2L, timeout = 120) {
  table <- normalizePath(testthat::test_path("helper-routine-table.R"))
  run_child(c(sprintf("source(%s)", deparse(table)), "options(Quorvel.team_by_work = FALSE)",
              body, "options(Quorvel.team_by_work = NULL)"),
            limits = limits, lines = lines, timeout = timeout)
}

edge_rows <- function(i = integer(), k = integer(), dist = numeric()) {
  data.frame(i = as.integer(i), k = as.integer(k), dist = as.numeric(dist))
}

# One edge (0, 1, dist), or no edge for NULL.
pair_rows <- function(dist) if (is.null(dist)) edge_rows() else edge_rows(0, 1, dist)
