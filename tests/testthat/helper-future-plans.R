# Future plans for the shard tests, each put back when the calling frame ends.
use_plan <- function(..., envir = parent.frame()) {
  old <- future::plan(...)
  withr::defer(future::plan(old), envir = envir)
}

# The sequential plan, or two multisession workers that load this package from the libraries
# of this process.
use_backend <- function(backend, envir = parent.frame()) {
  if (backend == "multisession") {
    withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                        .local_envir = envir)
    use_plan(future::multisession, workers = 2, envir = envir)
  } else {
    use_plan(future::sequential, envir = envir)
  }
}
