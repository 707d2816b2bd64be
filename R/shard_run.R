# Running a sharded search: the shards of the plan (shard_plan.R) become payloads that carry
# only their own sequences, run as futures on the backend the user chose with future::plan()
# (the package never chooses one), or here in turn for a single whole search that writes
# files; their results are joined into what the single-process call returns. Everything here
# runs on the calling R thread; shard_worker.R is what runs on the workers.

# Runs the shards of `plan` and joins their results. `reduce` says what a shard sends back:
# "pairs" (its rows), "forest" (a spanning forest of its components, as vertex numbers of x
# then y) or "overlap" (its matrix of sample pairs, with `extra`: the sample and weight of each
# position of x). With `output_dir` every shard also writes its rows to a file of its own.
sharded_search <- function(plan, shards, nthreads, output_dir = NULL, output_format = "tsv",
                           reduce = "pairs", columns = FALSE, extra = NULL, fun = NULL,
                           overwrite = FALSE) {
  if (!is.null(plan$x$file)) {
    cli::cli_abort(c(paste("{.arg shards} and {.arg output_dir} split sequences given as",
                           "{.arg x} and {.arg y}."),
                     i = "Read the files with {.fn read_sequences} and pass the data frames."),
                   call = NULL)
  }
  if (!is.null(shards)) need_package("future.apply", fun)
  format <- choose_option(output_format, c("tsv", "tsv.gz"), "output_format")
  if (!is.null(output_dir)) output_dir <- prepare_output_dir(output_dir, overwrite)
  tasks <- if (is.null(shards)) whole_search(plan) else plan_shards(plan, shard_count(shards, plan))
  about <- shard_table(tasks, plan)
  settings <- list(link = plan$link, metric = plan$metric, threshold = plan$threshold,
                   scoring = plan$scoring, reduce = reduce, output_dir = output_dir,
                   gzip = format == "tsv.gz", columns = columns, samples = extra$samples,
                   threads = if (is.null(shards)) plan$threads
                             else worker_threads(nthreads, length(tasks)))
  payloads <- lapply(seq_along(tasks), function(s) {
    shard_payload(plan, tasks[[s]], s, columns && !is.null(output_dir), extra)
  })
  rm(tasks)
  results <- if (is.null(shards)) lapply(payloads, run_shard, settings = settings)
             else run_futures(payloads, settings)
  rm(payloads)
  failed <- which(vapply(results, function(r) !is.null(r$error), TRUE))
  if (length(failed)) {
    unlink(unlist(lapply(results, `[[`, "file")))
    s <- failed[1]
    what <- paste0(about$kind[s], if (!identical(about$owns[s], "all")) {
      paste(", shorter lengths", about$owns[s])
    }, if (!is.na(about$part[s])) paste(", part", about$part[s]))
    cli::cli_abort(c("Shard {s} of {length(results)} ({what}) failed.",
                     x = "{results[[s]]$error}"), call = NULL)
  }
  join_shards(results, reduce, output_dir, plan, extra)
}

# One shard holding the whole search.
whole_search <- function(plan) {
  x <- plan$x$kept
  y <- if (!is.null(plan$y)) plan$y$kept
  list(list(x = x, y = y, x_len = nchar(plan$x$seq[x], type = "bytes"),
            y_len = if (!is.null(y)) nchar(plan$y$seq[y], type = "bytes"),
            tasks = list(list(x = seq_along(x), y = seq_along(y), rule = "all")),
            kind = "whole", work = NA_real_, groups = 1L, owns = "all",
            part_label = NA_character_, indivisible = FALSE))
}

# The folder of `output_dir`, checked before any search: it exists or can be made, a file can
# be written in it, and it holds no shard files of another run (removed with `overwrite`).
prepare_output_dir <- function(output_dir, overwrite = FALSE) {
  if (!is_string(output_dir)) {
    cli::cli_abort("{.arg output_dir} must be the path of one folder.", call = NULL)
  }
  if (!is_flag(overwrite)) {
    cli::cli_abort("{.arg overwrite} must be {.code TRUE} or {.code FALSE}.", call = NULL)
  }
  if (!dir.exists(output_dir)) {
    reason <- system_reason(dir.create(output_dir, recursive = TRUE))
    if (!dir.exists(output_dir)) {
      cli::cli_abort(c("Cannot create the folder {.file {output_dir}} of {.arg output_dir}.",
                       x = reason), call = NULL)
    }
  }
  output_dir <- normalizePath(output_dir)
  probe <- tempfile(".quorvel-write-", tmpdir = output_dir)
  reason <- system_reason(file.create(probe))
  if (!file.exists(probe)) {
    cli::cli_abort(c("Cannot write in the folder {.file {output_dir}} of {.arg output_dir}.",
                     x = reason), call = NULL)
  }
  unlink(probe)
  old <- list.files(output_dir, pattern = shard_file_pattern, full.names = TRUE)
  if (length(old) && !overwrite) {
    cli::cli_abort(c("The folder {.file {output_dir}} of {.arg output_dir} holds {length(old)}
                      shard file{?s} of another run.",
                     i = "Choose another folder, or pass {.code overwrite = TRUE} to remove them."),
                   call = NULL)
  }
  unlink(old)
  output_dir
}

# Shard files, finished or left half-written by a failed run.
shard_file_pattern <- "^(\\.partial-)?pairs-[0-9]{5}\\.tsv(\\.gz)?$"

# Runs `expr` (a file operation that returns FALSE or warns when it fails) and returns the
# system's reason from its warning, or "" when it gave none.
system_reason <- function(expr) {
  reason <- ""
  withCallingHandlers(expr, warning = function(w) {
    reason <<- sub("^.*: ", "", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  reason
}

# Threads of each worker: `nthreads` or the option when given; else the threads of this process
# shared among the workers of the plan (on backends whose number of workers is not known, each
# worker chooses as quorvel_threads() does there).
worker_threads <- function(nthreads, shards) {
  if (!is.null(nthreads) || !is.null(getOption("Quorvel.threads"))) {
    return(quorvel_threads(nthreads))
  }
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) return(NULL)
  max(1L, quorvel_threads() %/% as.integer(min(workers, shards)))
}

# One future per shard; each carries only its own payload. Errors of the backend itself (a
# worker that died, a payload that could not be sent) stop the call. The search draws no
# random numbers, but the routines' random-number scope may seed a fresh worker, which the
# framework would otherwise report as random numbers drawn without a seed.
run_futures <- function(payloads, settings) {
  tryCatch(
    future.apply::future_lapply(payloads, run_shard, settings = settings,
                                future.chunk.size = 1, future.seed = NULL,
                                future.packages = "Quorvel"),
    error = function(e) {
      cli::cli_abort(c("The sharded search failed on its future backend.",
                       x = conditionMessage(e)), call = NULL)
    }
  )
}

# What a worker receives: its sequences and label codes, in input order, with their input
# positions, and its searches with what each keeps.
shard_payload <- function(plan, shard, index, with_columns, extra) {
  x <- shard$x
  y <- shard$y
  pick <- function(v) c(v[plan$x$offset + x], if (!is.null(y)) v[plan$y$offset + y])
  p <- list(index = index, x_pos = x, x_seq = plan$x$seq[x], y_pos = y,
            y_seq = if (!is.null(y)) plan$y$seq[y], codes = lapply(plan$labels$codes, pick),
            tasks = shard$tasks, x_offset = plan$x$n)
  if (with_columns) {
    p$x_ids <- plan$x$ids[x]
    if (!is.null(y)) p$y_ids <- plan$y$ids[y]
    p$values <- lapply(plan$labels$values, pick)
  }
  if (!is.null(extra)) {
    p$sample <- extra$sample[x]
    p$weight <- extra$weight[x]
  }
  p
}

# The shards' results as one: rows sorted as the single-process call sorts them, the files
# written, the forest, or the matrix.
join_shards <- function(results, reduce, output_dir, plan, extra) {
  if (!is.null(output_dir) && reduce == "pairs") {
    files <- vapply(results, `[[`, "", "file")
    return(data.frame(shard = seq_along(results), file = files,
                      rows = vapply(results, function(r) as.numeric(r$rows), 0),
                      stringsAsFactors = FALSE))
  }
  if (reduce == "overlap") {
    return(Reduce(`+`, lapply(results, `[[`, "overlap"), matrix(0, extra$samples, extra$samples)))
  }
  part <- if (reduce == "pairs") "pairs" else "forest"
  total <- sum(vapply(results, function(r) as.numeric(length(r[[part]]$from)), 0))
  check_output_size(total, "pairs of all shards")
  from <- as.integer(unlist(lapply(results, function(r) r[[part]]$from), use.names = FALSE))
  to <- as.integer(unlist(lapply(results, function(r) r[[part]]$to), use.names = FALSE))
  if (reduce == "forest") {
    to_offset <- if (is.null(plan$y)) 0L else plan$x$n
    # Vertex numbers, with `to` shifted back as the clusters' pairs are.
    out <- data.frame(from = from, to = to - to_offset, distance = rep(NA_integer_, length(from)))
    if (!is.null(output_dir)) {
      attr(out, "files") <- data.frame(
        shard = seq_along(results), file = vapply(results, `[[`, "", "file"),
        rows = vapply(results, function(r) as.numeric(r$rows), 0), stringsAsFactors = FALSE)
    }
    return(out)
  }
  distance <- unlist(lapply(results, function(r) r$pairs$distance), use.names = FALSE)
  o <- order(from, to, method = "radix")
  data.frame(from = from[o], to = to[o], distance = as.integer(distance[o]))
}

# sequence_pairs() with `shards` or `output_dir`.
sharded_pairs <- function(plan, shards, nthreads, output_dir, output_format, columns,
                          overwrite = FALSE) {
  pairs <- sharded_search(plan, shards %||% "auto", nthreads, output_dir, output_format,
                          reduce = "pairs", columns = columns, fun = "sequence_pairs",
                          overwrite = overwrite)
  if (columns && is.null(output_dir)) pairs <- add_pair_columns(pairs, plan)
  pairs
}
