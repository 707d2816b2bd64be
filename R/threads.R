# Thread counts of the user-facing functions. Each call runs with its own count and puts back
# the OpenMP default it found, so no call changes the count another call runs with.

#' Number of threads a Quorvel call uses
#'
#' Every Quorvel function takes `nthreads`. When it is `NULL`, the count comes from
#' `getOption("Quorvel.threads")`, and without that option from what this R process may use:
#' [parallelly::availableCores()], which follows the CPU affinity (`taskset`), cgroups limits,
#' the allocations of job schedulers (`SLURM_CPUS_PER_TASK` and others), `mc.cores` and
#' `R CMD check`'s limit, and at most `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` when those are set.
#'
#' A larger `nthreads` is allowed (once per session a message says that it is more than the
#' process may use), and bounded as every parallel region is: by `OMP_THREAD_LIMIT`, by the
#' threads the system can start and, under a capped address space, by the room for their
#' stacks. `quorvel_threads(n)` returns the count that will run.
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
  if (is.null(nthreads)) return(runnable_count(available_threads()))
  if (!is_whole(nthreads) || nthreads < 1) {
    cli::cli_abort("{.arg nthreads} must be a positive whole number or {.code NULL}.",
                   call = NULL)
  }
  n <- as.integer(min(nthreads, .Machine$integer.max))
  available <- available_threads()
  # `the` (metrics.R) keeps the session's state: this message is given once.
  if (n > available && !isTRUE(the$told_threads)) {
    the$told_threads <- TRUE
    cli::cli_inform(c(
      "i" = paste("{.arg nthreads} = {n} is more than the {available} core{?s} this R process",
                  "may use; the threads will share them."),
      " " = "This message is shown once per session."
    ), class = "quorvel_threads_message")
  }
  runnable_count(n)
}

# The cores this R process may use, bounded by the OpenMP variables when they are set.
available_threads <- function() {
  n <- parallelly::availableCores(omit = 0L)
  if (is.na(n) || n < 1L) n <- 1L
  for (var in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    limit <- suppressWarnings(as.integer(strsplit(Sys.getenv(var), ",", fixed = TRUE)[[1]][1]))
    if (length(limit) == 1L && !is.na(limit) && limit >= 1L) n <- min(n, limit)
  }
  as.integer(n)
}

# The threads that run when `n` are asked for, as the engine's team policy bounds them.
runnable_count <- function(n) {
  with_threads(n, thread_setting(0L))
}

# Evaluates `expr` with `nthreads` as the OpenMP default and restores the default found.
with_threads <- function(nthreads, expr) {
  before <- thread_setting(nthreads)
  on.exit(thread_setting(before), add = TRUE)
  expr
}
