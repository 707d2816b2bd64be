# Thread counts of the user-facing functions. Each call runs with its own count and puts back
# the OpenMP default it found, so no call changes the count another call runs with.

#' Number of threads a Quorvel call uses
#'
#' Every Quorvel function takes `nthreads`. When it is `NULL`, the count comes from
#' `getOption("Quorvel.threads")`, and without that option from the machine: all logical
#' processors, at most `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` when those are set, and at
#' most 2 while `R CMD check` limits cores (`_R_CHECK_LIMIT_CORES_`).
#'
#' A call sets the OpenMP thread count for its own work only and restores the count it found
#' when it returns, also on error or interrupt.
#'
#' @param nthreads `NULL`, or a positive whole number.
#' @return The number of threads as an integer.
#' @examples
#' quorvel_threads()
#' quorvel_threads(2)
#' @export
quorvel_threads <- function(nthreads = NULL) {
  if (is.null(nthreads)) nthreads <- getOption("Quorvel.threads")
  if (is.null(nthreads)) return(default_thread_count())
  if (!is_whole(nthreads) || nthreads < 1) {
    cli::cli_abort("{.arg nthreads} must be a positive whole number or {.code NULL}.",
                   call = NULL)
  }
  as.integer(min(nthreads, .Machine$integer.max))
}

default_thread_count <- function() {
  n <- parallel::detectCores(logical = TRUE)
  if (is.na(n) || n < 1L) n <- 1L
  for (var in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    limit <- suppressWarnings(as.integer(strsplit(Sys.getenv(var), ",", fixed = TRUE)[[1]][1]))
    if (length(limit) == 1L && !is.na(limit) && limit >= 1L) n <- min(n, limit)
  }
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) {
    n <- min(n, 2L)
  }
  as.integer(n)
}

# Evaluates `expr` with `nthreads` as the OpenMP default and restores the default found.
with_threads <- function(nthreads, expr) {
  before <- thread_setting(nthreads)
  on.exit(thread_setting(before), add = TRUE)
  expr
}
