# Running a sharded search: the shards of the plan (shard_plan.R) become payloads that carry
# only their own sequences (for a search of files, the name of a part file holding them,
# written here from the files' text columns), run as futures on the backend the user chose
# with future::plan() (the package never chooses one), or here in turn for a single whole
# search that writes files; their results are joined into what the single-process call
# returns. Everything here runs on the calling R thread; shard_worker.R is what runs on the
# workers.

# Runs the shards of `plan` and joins their results. `reduce` says what a shard sends back:
# "pairs" (its rows), "forest" (a spanning forest of its components, as vertex numbers of x
# then y) or "overlap" (its matrix of sample pairs, with `extra`: the sample and weight of each
# position of x). With `output_dir` every shard also writes its rows to a file of its own, and
# the folder's manifest records each shard as it finishes, so that the same call run again
# redoes only the shards that are missing or failed. A shard that fails is run again up to
# `retries` times before the call stops.
sharded_search <- function(plan, shards, nthreads, output_dir = NULL, output_format = "tsv",
                           reduce = "pairs", columns = FALSE, extra = NULL, fun = NULL,
                           overwrite = FALSE, resume = TRUE, retries = 1L) {
  if (!is.null(plan$x$file)) {
    cli::cli_abort(c(paste("{.arg shards} and {.arg output_dir} split sequences given as",
                           "{.arg x} and {.arg y}."),
                     i = "Read the files with {.fn read_sequences} and pass the data frames."),
                   call = NULL)
  }
  if (!is_flag(resume)) {
    cli::cli_abort("{.arg resume} must be {.code TRUE} or {.code FALSE}.", call = NULL)
  }
  if (!is_whole(retries) || retries < 0 || retries > 100) {
    cli::cli_abort("{.arg retries} must be a whole number from 0 to 100.", call = NULL)
  }
  if (!is.null(shards)) need_package("future", fun)
  format <- choose_option(output_format, output_formats, "output_format")
  if (format == "parquet" && !is.null(output_dir)) {
    need_package("nanoparquet", fun, "output_format = \"parquet\"")
  }
  if (!is.null(output_dir)) output_dir <- prepare_output_dir(output_dir, overwrite, resume)
  # This process plans, packs and joins while no worker runs: on its own threads, not on those
  # of one worker.
  if (!is.null(shards)) plan$threads <- quorvel_threads()
  tasks <- if (is.null(shards)) whole_search(plan) else plan_shards(plan, shard_count(shards, plan))
  about <- shard_table(tasks, plan)
  # Shards of files read their parts, written here before any worker starts: to `output_dir`,
  # or to a folder of this session removed when the call ends.
  parts_dir <- output_dir
  if (isTRUE(plan$parts) && is.null(parts_dir)) {
    parts_dir <- tempfile("quorvel-parts-")
    dir.create(parts_dir)
    on.exit(unlink(parts_dir, recursive = TRUE), add = TRUE)
  }
  settings <- list(caller = Sys.getpid(), link = plan$link, metric = plan$metric,
                   threshold = plan$threshold,
                   scoring = plan$scoring, reduce = reduce, output_dir = output_dir,
                   format = format, columns = columns, samples = extra$samples,
                   threads = if (is.null(shards)) plan$threads
                             else worker_threads(nthreads, length(tasks)))
  with_columns <- columns && !is.null(output_dir)
  # The shards a manifest left in the folder, and which of them finished with their file intact.
  previous <- if (!is.null(output_dir) && resume) previous_shards(output_dir, length(tasks))
  payloads <- if (isTRUE(plan$parts)) {
    write_parts(plan, tasks, parts_dir, with_columns, extra, previous)
  } else {
    packed <- if (!is.null(shards) && sends_payloads()) {
      spill <- if (local_workers()) tempfile("quorvel-texts-")
      if (!is.null(spill)) {
        dir.create(spill)
        on.exit(unlink(spill, recursive = TRUE), add = TRUE)
      }
      pack_shard_texts(plan, tasks, spill)
    }
    lapply(seq_along(tasks), function(s) {
      shard_payload(plan, tasks[[s]], s, with_columns, extra, packed$x[[s]], packed$y[[s]])
    })
  }
  rm(tasks)
  results <- vector("list", length(payloads))
  record <- function(s, result) NULL
  if (!is.null(output_dir)) {
    manifest <- open_manifest(output_dir, settings, about, payloads, resume)
    for (s in which(manifest$table$status == "done")) {
      # Assigned only when found: a NULL assigned to a list drops its element.
      finished <- finished_shard(manifest$table, s, output_dir, settings, payloads[[s]], extra,
                                 checked = isTRUE(previous$finished[s]))
      if (!is.null(finished)) {
        results[[s]] <- finished
        unlink(payloads[[s]]$part)
      }
    }
    record <- function(s, result) {
      manifest <<- record_shard(manifest, s, result, output_dir)
      # A finished shard's part is read no more: a later run keeps the shard from its file.
      unlink(payloads[[s]]$part)
    }
  }
  todo <- which(vapply(results, is.null, TRUE))
  run <- run_queue(payloads, todo, settings, retries, local = is.null(shards), record = record)
  results[todo] <- run$results[todo]
  rm(payloads)
  if (!is.null(run$failed)) {
    s <- run$failed$shard
    if (!is.null(output_dir)) manifest <- record_failure(manifest, s, run$failed$error, output_dir)
    what <- paste0(about$kind[s], if (!identical(about$owns[s], "all")) {
      paste(", shorter lengths", about$owns[s])
    }, if (!is.na(about$part[s])) paste(", part", about$part[s]))
    tries <- run$failed$attempts
    cli::cli_abort(c("Shard {s} of {length(results)} ({what}) failed{if (tries > 1) paste0(
                        ' ', tries, ' times') else ''}.",
                     x = "{run$failed$error}",
                     i = if (!is.null(output_dir)) {
                       "Run the same call again to redo only the shards not finished."
                     }), call = NULL)
  }
  join_shards(results, reduce, output_dir, plan, extra)
}

# Runs the shards `todo` of `payloads`, as futures (at most as many at a time as the backend
# has workers) or, with `local`, here in turn, and calls `record` with each result as it
# arrives. A shard whose search fails, or whose worker dies, is run again, up to `retries`
# times; after the last failure no shard is started, those running are collected, and
# `failed` names the shard with its message.
run_queue <- function(payloads, todo, settings, retries, local, record) {
  results <- vector("list", length(payloads))
  attempts <- integer(length(payloads))
  failed <- NULL
  pending <- todo
  active <- list()
  collected <- FALSE
  workers <- if (local) 1 else future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- length(todo)
  finish <- function(s, result) {
    if (is.null(result$error)) {
      results[[s]] <<- result
      record(s, result)
      return(invisible())
    }
    attempts[s] <<- attempts[s] + 1L
    if (attempts[s] > retries) {
      if (is.null(failed)) failed <<- list(shard = s, error = result$error, attempts = attempts[s])
    } else {
      pending <<- c(s, pending)
    }
  }
  while ((length(pending) && is.null(failed)) || length(active)) {
    while (is.null(failed) && length(pending) && length(active) < workers) {
      s <- pending[1]
      pending <- pending[-1]
      if (local) {
        finish(s, run_shard(payloads[[s]], settings))
      } else {
        active[[length(active) + 1L]] <- list(shard = s, future = launch_shard(payloads[[s]],
                                                                               settings))
      }
    }
    if (!length(active)) next
    if (!local && !collected && !length(pending)) {
      collected <- TRUE
      idle_collection()
    }
    # A future whose worker died may fail even to say whether it is done.
    done <- vapply(active, function(a) {
      tryCatch(future::resolved(a$future), error = function(e) TRUE)
    }, TRUE)
    if (!any(done)) {
      Sys.sleep(0.02)
      next
    }
    for (a in active[done]) finish(a$shard, shard_value(a$future))
    active <- active[!done]
  }
  list(results = results, failed = failed)
}

# A collection of R's garbage while every shard runs and this process only waits for them: the
# plan's lengths and positions are garbage by then, and every collection walks each string R
# holds (0.4 s for a young one beside 10^7 CDR3s, 0.9 s for a full one), so one made now spares
# the rows arriving and their join one made later, when it would add to the time of the call.
idle_collection <- function() invisible(gc())

# One shard as a future carrying only its own payload. The search draws no random numbers,
# but the routines' random-number scope may seed a fresh worker, which the framework would
# otherwise report as random numbers drawn without a seed. A payload is the shard's sequences
# and nothing else, so the framework's default cap on the size of a future's globals (500 MiB,
# about 7 million CDR3s) is lifted for it; a cap the user set with
# options(future.globals.maxSize = ) stays.
launch_shard <- function(payload, settings) {
  payload <- packed_payload(payload)
  if (is.null(getOption("future.globals.maxSize"))) {
    old <- options(future.globals.maxSize = Inf)
    on.exit(options(old))
  }
  tryCatch(
    future::future(run_shard(payload, settings), substitute = TRUE, seed = NULL,
                   globals = list(run_shard = run_shard, payload = payload,
                                  settings = settings),
                   packages = "Quorvel", label = sprintf("quorvel-shard-%d", payload$index)),
    error = function(e) {
      cli::cli_abort(c("The sharded search could not start shard {payload$index} on its future
                        backend.", x = conditionMessage(e)), call = NULL)
    }
  )
}

# The result of a resolved shard; an error of the backend itself (a worker that died, a
# payload that could not be sent) comes back as the shard's error.
shard_value <- function(f) {
  tryCatch(future::value(f), error = function(e) {
    list(error = paste("The future backend failed:", conditionMessage(e)))
  })
}

# One shard holding the whole search.
whole_search <- function(plan) {
  x <- plan$x$kept
  y <- if (!is.null(plan$y)) plan$y$kept
  list(list(x = x, y = y, x_len = set_keys(plan$x, x, nthreads = plan$threads)$lengths,
            y_len = if (!is.null(y)) set_keys(plan$y, y, nthreads = plan$threads)$lengths,
            tasks = list(list(x = seq_along(x), y = seq_along(y), rule = "all")),
            kind = "whole", work = NA_real_, groups = 1L, owns = "all",
            part_label = NA_character_, indivisible = FALSE))
}

# The folder of `output_dir`, checked before any search: it exists or can be made, a file can
# be written in it, and it holds no shard files of another run (removed with `overwrite`; kept
# with `resume` when a manifest records them, for open_manifest() to compare with this call).
prepare_output_dir <- function(output_dir, overwrite = FALSE, resume = TRUE) {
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
  old <- list.files(output_dir, pattern = shard_file_pattern, full.names = TRUE, all.files = TRUE)
  manifest <- file.exists(file.path(output_dir, manifest_name))
  if (overwrite) {
    unlink(old)
  } else if (length(old) && !(resume && manifest)) {
    cli::cli_abort(c("The folder {.file {output_dir}} of {.arg output_dir} holds
                      {shard_file_count(output_dir)} shard file{?s} of another run.",
                     i = "Choose another folder, or pass {.code overwrite = TRUE} to remove them.",
                     i = if (manifest) "Pass {.code resume = TRUE} to finish that run."),
                   call = NULL)
  }
  output_dir
}

# Shard files, finished or left half-written by a failed run.
shard_file_pattern <- paste0("^(\\.partial-)?(pairs-[0-9]{5}\\.(tsv(\\.gz)?|parquet)|",
                             "input-[0-9]{5}\\.tsv|manifest\\.tsv)$")
manifest_name <- "manifest.tsv"

# The part of shard `s`: its input, when the shards search files.
part_file_name <- function(s) sprintf("input-%05d.tsv", s)

# The formats of the shards' files (the first is the default) and the name of shard `s`'s.
output_formats <- c("tsv", "tsv.gz", "parquet")
shard_file_name <- function(s, format) sprintf("pairs-%05d.%s", s, format)

# The shards' files of pairs in the folder, finished or not.
shard_file_count <- function(output_dir) {
  length(list.files(output_dir, pattern = "^(\\.partial-)?pairs-", all.files = TRUE))
}

# What a run must share with the run that wrote a manifest for the manifest's shards to be its
# own: the call's settings (as the arguments that give them) and the shards of its plan.
call_record <- function(settings, about) {
  c(metric = settings$metric,
    max_distance = format(settings$threshold, digits = 15),
    link = settings$link,
    scoring = object_checksum(settings$scoring),
    output_format = settings$format,
    columns = as.character(settings$columns),
    result = settings$reduce,
    shards = as.character(nrow(about)))
}

# A checksum of an R object: the MD5 sum of its serialization, streamed to a temporary file (a
# payload of millions of positions never becomes a vector of its bytes in memory). It tells the
# inputs of one call from another's; it is no defence against a crafted collision.
object_checksum <- function(object) {
  path <- tempfile("quorvel-checksum-")
  on.exit(unlink(path))
  con <- file(path, "wb")
  serialize(object, con, xdr = FALSE)
  close(con)
  unname(tools::md5sum(path))
}

# A payload as its checksum reads it: packed texts as the MD5 sum of their bytes, whether they
# are sent or left in a file for a worker on this machine, so that a run resumed on another
# backend knows its shards.
payload_identity <- function(p) {
  for (side in c("x_seq", "y_seq")) {
    v <- p[[side]]
    if (inherits(v, "quorvel_texts_file")) {
      p[[side]] <- unname(tools::md5sum(v$path))
    } else if (inherits(v, "quorvel_texts")) {
      path <- tempfile("quorvel-checksum-")
      writeBin(unclass(v), path)
      p[[side]] <- unname(tools::md5sum(path))
      unlink(path)
    }
  }
  p
}

# The manifest of `output_dir`: the call's record and a table of its shards (inputs, status,
# rows, checksum of the file). A manifest left by the same call is taken up (`resume`), its
# finished shards kept; one left by another call is an error naming what differs. A new one
# records every shard as pending.
open_manifest <- function(output_dir, settings, about, payloads, resume) {
  record <- call_record(settings, about)
  inputs <- vapply(payloads, function(p) object_checksum(payload_identity(p)), "")
  path <- file.path(output_dir, manifest_name)
  if (file.exists(path)) {
    old <- read_manifest(path)
    differs <- manifest_difference(old, record, inputs)
    if (length(differs)) {
      cli::cli_abort(c("The folder {.file {output_dir}} of {.arg output_dir} holds
                        {shard_file_count(output_dir)} shard file{?s} of another run.",
                       stats::setNames(differs, rep("x", length(differs))),
                       i = "Choose another folder, or pass {.code overwrite = TRUE} to remove them."),
                     call = NULL)
    }
    unlink(list.files(output_dir, pattern = "^\\.partial-", full.names = TRUE, all.files = TRUE))
    table <- old$table
    table$status[table$status != "done"] <- "pending"
    table$input_digest <- part_digests(payloads)
    return(write_manifest(list(record = record, table = table), output_dir))
  }
  parts <- vapply(payloads, function(p) if (is.null(p$part)) NA_character_ else basename(p$part),
                  "")
  table <- data.frame(shard = about$shard, file = shard_file_name(about$shard, settings$format),
                      status = "pending", rows = NA_real_, checksum = NA_character_,
                      inputs = inputs, kind = about$kind, lengths = about$lengths,
                      owns = about$owns, part = about$part, sequences = about$sequences,
                      work = about$work, message = NA_character_, input = parts,
                      input_digest = part_digests(payloads), stringsAsFactors = FALSE)
  write_manifest(list(record = record, table = table), output_dir)
}

# The digest of each shard's part (the size and sums of its bytes); NA for shards that are
# sent their sequences.
part_digests <- function(payloads) {
  vapply(payloads, function(p) p$part_digest %||% NA_character_, "")
}

# The shards of the manifest in `output_dir`, when it records `count` of them and can be read,
# with `finished`: whether a shard is done and its file is still the one the manifest records.
# NULL otherwise. What it tells is only used when the manifest turns out to be this call's.
previous_shards <- function(output_dir, count) {
  path <- file.path(output_dir, manifest_name)
  if (!file.exists(path)) return(NULL)
  table <- tryCatch(read_manifest(path)$table, error = function(e) NULL)
  if (is.null(table) || nrow(table) != count || !identical(table$shard, seq_len(count))) {
    return(NULL)
  }
  table$finished <- vapply(seq_len(count), function(s) {
    file <- file.path(output_dir, table$file[s])
    identical(table$status[s], "done") && file.exists(file) &&
      identical(unname(tools::md5sum(file)), table$checksum[s])
  }, TRUE)
  table
}

# What differs between a manifest and this call, as sentences naming the arguments.
manifest_difference <- function(old, record, inputs) {
  keys <- names(record)
  before <- old$record[keys]
  changed <- keys[is.na(before) | before != record]
  args <- c(metric = "metric", max_distance = "max_distance", link = "link",
            scoring = "subst_matrix, gap_open or gap_extend", output_format = "output_format",
            columns = "columns", result = "the function called", shards = "shards")
  out <- vapply(changed, function(k) {
    if (k == "scoring") return("Its scoring differs ({.arg subst_matrix}, {.arg gap_open} or
                                {.arg gap_extend}).")
    if (k == "result") {
      gave <- c(pairs = "pairs", forest = "clusters", overlap = "an overlap matrix")
      return(sprintf("It gave %s; this call gives %s.", gave[[before[[k]]]], gave[[record[[k]]]]))
    }
    sprintf("Its {.arg %s} is %s; this call's is %s.", args[[k]],
            if (is.na(before[[k]])) "not recorded" else before[[k]], record[[k]])
  }, "")
  # Such a run's shards of files are known by the MD5 checksums of their parts, which this
  # version takes no more: its inputs cannot be told from this call's.
  if (!length(out) && isTRUE(old$checksummed)) {
    out <- paste("Its shards' inputs were recorded by an earlier version of Quorvel, whose",
                 "records this one cannot compare.")
  }
  if (!length(out) && !identical(old$table$inputs, unname(inputs))) {
    other <- which(old$table$inputs != inputs)
    out <- sprintf("Its shard%s %s read%s other sequences or labels than this call's.",
                   if (length(other) > 1) "s" else "", paste(utils::head(other, 5), collapse = ", "),
                   if (length(other) > 1) "" else "s")
  }
  unname(out)
}

read_manifest <- function(path) {
  lines <- readLines(path)
  head <- sub("^# ", "", grep("^# ", lines, value = TRUE)[-1])
  fields <- strsplit(head, "\t", fixed = TRUE)
  record <- vapply(fields, function(f) f[2], "")
  names(record) <- vapply(fields, function(f) f[1], "")
  body <- grep("^# ", lines, value = TRUE, invert = TRUE)
  classes <- c(shard = "integer", file = "character", status = "character", rows = "numeric",
               checksum = "character", inputs = "character", kind = "character",
               lengths = "character", owns = "character", part = "character",
               sequences = "integer", work = "numeric", message = "character",
               input = "character", input_digest = "character", input_checksum = "character")
  # Manifests written before the shards of files had parts have no `input` column; those
  # written while a part was known by its MD5 checksum as well have an `input_checksum` one.
  present <- strsplit(body[1], "\t", fixed = TRUE)[[1]]
  table <- utils::read.delim(text = body, colClasses = classes[intersect(names(classes), present)],
                             na.strings = "NA", quote = "")
  for (name in c("input", "input_digest")) {
    if (is.null(table[[name]])) table[[name]] <- NA_character_
  }
  checksummed <- any(!is.na(table$input_checksum))
  table$input_checksum <- NULL
  list(record = record, table = table, checksummed = checksummed)
}

# Writes the manifest under a temporary name and renames it, so that a run stopped at any
# moment leaves the last complete manifest.
write_manifest <- function(manifest, output_dir) {
  path <- file.path(output_dir, manifest_name)
  partial <- file.path(output_dir, paste0(".partial-", manifest_name))
  table <- manifest$table
  table$message <- gsub("[\t\n\r]+", " ", table$message)
  lines <- c("# Quorvel shard manifest",
             paste0("# ", names(manifest$record), "\t", manifest$record),
             paste(names(table), collapse = "\t"),
             do.call(paste, c(unname(lapply(table, as.character)), sep = "\t")))
  writeLines(lines, partial, useBytes = TRUE)
  if (!file.rename(partial, path)) {
    cli::cli_abort("Cannot write the manifest {.file {path}} of {.arg output_dir}.", call = NULL)
  }
  manifest
}

# A finished shard in the manifest: its status, rows and the checksum of its file.
record_shard <- function(manifest, s, result, output_dir) {
  manifest$table$status[s] <- "done"
  manifest$table$rows[s] <- as.numeric(result$rows)
  manifest$table$checksum[s] <- unname(tools::md5sum(result$file))
  manifest$table$message[s] <- NA_character_
  write_manifest(manifest, output_dir)
}

# A failed shard in the manifest, with the worker's message.
record_failure <- function(manifest, s, message, output_dir) {
  manifest$table$status[s] <- "failed"
  manifest$table$message[s] <- message
  write_manifest(manifest, output_dir)
}

# The result of a shard a previous run finished, from its file, or NULL when the file is gone
# or is not the one the manifest records (the shard is then run again); `checked` says that
# previous_shards() has compared it already. For clusters, the file's pairs stand for the
# shard's forest: they join the same vertices; for an overlap, its sums are those of the
# file's pairs, whose positions are those of `extra`'s samples and weights.
finished_shard <- function(table, s, output_dir, settings, payload, extra = NULL,
                           checked = FALSE) {
  path <- file.path(output_dir, table$file[s])
  if (!checked &&
      (!file.exists(path) || !identical(unname(tools::md5sum(path)), table$checksum[s]))) {
    return(NULL)
  }
  out <- list(file = path, rows = table$rows[s])
  if (settings$reduce == "forest") {
    rows <- read_shard_file(path, settings$format)
    offset <- if (is.null(payload$y_pos) && !isTRUE(payload$cross)) 0L else payload$x_offset
    out$forest <- list(from = rows$from, to = rows$to + offset)
  }
  if (settings$reduce == "overlap") {
    rows <- read_shard_file(path, settings$format)
    out$overlap <- shard_overlap(rows, extra, settings$samples)
  }
  out
}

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

# What a worker receives: its sequences (or `x_packed` and `y_packed`, the same packed) and
# label codes, in input order, with their input positions, and its searches with what each
# keeps.
shard_payload <- function(plan, shard, index, with_columns, extra, x_packed = NULL,
                          y_packed = NULL) {
  x <- shard$x
  y <- shard$y
  pick <- function(v) c(v[plan$x$offset + x], if (!is.null(y)) v[plan$y$offset + y])
  p <- list(index = index, x_pos = x, x_seq = x_packed %||% plan$x$seq[x], y_pos = y,
            y_seq = if (!is.null(y)) y_packed %||% plan$y$seq[y],
            codes = lapply(plan$labels$codes, pick), tasks = shard$tasks, x_offset = plan$x$n)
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

# Whether the futures of the backend in use carry their payloads to other processes: all but
# the one that runs them here and the one that forks this process, which send nothing.
sends_payloads <- function() {
  requireNamespace("future", quietly = TRUE) &&
    !inherits(future::plan("next"), c("sequential", "multicore"))
}

# The texts of every shard of x (and y) packed for its worker (pack_texts()), all in one native
# pass on the call's threads: each shard's bytes straight from the set's texts (a text column's
# store, or R's strings copied once), and no vector of a shard's strings made here.
# With `dir`, for workers on this machine (local_workers()), the parts are written there as
# files, which the workers read, instead of each being sent through its worker's connection
# (about 0.45 GB/s, one worker after the other, while they wait to start).
pack_shard_texts <- function(plan, tasks, dir = NULL) {
  threads <- quorvel_threads(plan$threads)
  pack <- function(set, side) {
    positions <- lapply(tasks, function(t) as.integer(t[[side]]))
    if (is.null(dir)) {
      parts <- pack_text_parts_cpp(set$seq, positions, threads)
      return(lapply(parts, structure, class = "quorvel_texts"))
    }
    paths <- file.path(dir, sprintf("texts-%s-%05d", side, seq_along(tasks)))
    starts <- spill_text_parts_cpp(set$seq, positions, paths, threads)
    Map(function(path, at) {
      structure(list(path = path, size = at[length(at)], starts = at), class = "quorvel_texts_file")
    }, paths, starts)
  }
  list(x = pack(plan$x, "x"), y = if (!is.null(plan$y)) pack(plan$y, "y"))
}

# Whether every worker of the future backend in use runs on this machine and so can read this
# session's temporary files: those of plan(multisession), and those of plan(cluster) whose
# nodes are all this host. Any other backend, or one this cannot tell, sends the texts.
local_workers <- function() {
  tryCatch({
    p <- future::plan("next")
    if (inherits(p, "multisession")) return(TRUE)
    if (!inherits(p, "cluster")) return(FALSE)
    workers <- formals(p)$workers
    hosts <- if (inherits(workers, "cluster")) {
      vapply(workers, function(node) as.character(node$host %||% NA_character_), "")
    } else if (is.character(workers)) workers
    length(hosts) > 0 &&
      all(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
  }, error = function(e) FALSE)
}

# The payloads of the shards of a search of files, each shard's input written to a part file in
# `dir` first: its input positions, its sequences, its `by` labels and, with `with_columns`, its
# identifiers, x's rows then y's, written natively from the files' text columns (no sequence
# becomes an R string here), all parts at once on this process's team. A payload names its part
# and carries its digest (the size and sums of its bytes, which its worker checks the file
# against), the positions' counts and the shard's searches; shard_input() on the worker reads it
# back into what shard_payload() would have sent. A part an earlier run of the manifest
# `previous` wrote with the same digest is not written again while it is whole, nor at all for
# a shard finished with its file intact (kept_parts()).
write_parts <- function(plan, tasks, dir, with_columns, extra, previous = NULL) {
  labels <- names(plan$labels$values)
  with_ids <- with_columns && !is.null(plan$x$ids) && (is.null(plan$y) || !is.null(plan$y$ids))
  names <- c("sequence", if (length(labels)) paste0("label", seq_along(labels)),
             if (with_ids) "id")
  # Each set's columns once, as vectors of its own rows: a text column stays one.
  # The set's rows of the labels are made only for a label to subset: `offset + seq_len(n)` is
  # a vector of n integers, not a compact sequence.
  columns_of <- function(set) {
    c(list(set$seq), lapply(plan$labels$values, function(v) {
      if (length(v) == set$n && is.character(v)) v
      else as.character(v[set$offset + seq_len(set$n)])
    }), if (with_ids) list(set$ids))
  }
  x_columns <- columns_of(plan$x)
  y_columns <- if (!is.null(plan$y)) columns_of(plan$y)
  sets <- lapply(tasks, function(shard) {
    out <- list(list(positions = as.integer(shard$x), columns = x_columns))
    if (!is.null(plan$y)) out[[2]] <- list(positions = as.integer(shard$y), columns = y_columns)
    out
  })
  paths <- file.path(dir, part_file_name(seq_along(tasks)))
  threads <- quorvel_threads(plan$threads)
  digests <- kept_parts(previous, paths, names, sets, threads)
  todo <- which(is.na(digests))
  digests[todo] <- write_part_files(paths[todo], names, sets[todo], todo, threads)
  rm(sets)
  lapply(seq_along(tasks), function(s) {
    shard <- tasks[[s]]
    p <- list(index = s, part = paths[s], part_digest = digests[s],
              x_count = length(shard$x), y_count = length(shard$y), cross = !is.null(plan$y),
              labels = labels, with_ids = with_ids, with_values = with_columns,
              tasks = shard$tasks, x_offset = plan$x$n)
    if (!is.null(extra)) {
      p$sample <- extra$sample[shard$x]
      p$weight <- extra$weight[shard$x]
    }
    p
  })
}

# The digest of each part at `paths` as `previous` records it, where the part this run would
# write for its `sets` has that digest and either its shard is finished with its file intact
# (no part is needed) or the file at its path still has it (whole, and changed in no byte); NA
# for every other part, which is written. The digests are taken on a team of `threads`.
kept_parts <- function(previous, paths, names, sets, threads) {
  kept <- rep(NA_character_, length(paths))
  if (is.null(previous)) return(kept)
  recorded <- previous$input_digest
  # Equal digests, NA (a part not taken, a file not read) equal to none.
  agree <- function(a, at) !is.na(a) & a == recorded[at]
  candidates <- which(previous$input == basename(paths) & !is.na(recorded))
  if (!length(candidates)) return(kept)
  would <- write_text_parts_cpp(paths[candidates], names, sets[candidates], FALSE, threads)
  same <- candidates[agree(would$digest, candidates)]
  finished <- same[previous$finished[same] %in% TRUE]
  on_disk <- setdiff(same, finished)
  whole <- on_disk[agree(file_digests_cpp(paths[on_disk], threads), on_disk)]
  kept[c(finished, whole)] <- recorded[c(finished, whole)]
  kept
}

# Writes the parts of `sets` to `paths`, those of the shards `shards`, each under a temporary
# name, renamed once complete; their digests. A part that cannot be written stops the call,
# naming its shard; no temporary file is left.
write_part_files <- function(paths, names, sets, shards, threads) {
  if (!length(paths)) return(character())
  partial <- file.path(dirname(paths), paste0(".partial-", basename(paths)))
  written <- tryCatch(write_text_parts_cpp(partial, names, sets, TRUE, threads),
                      error = function(e) {
                        unlink(partial)
                        cli::cli_abort(c("Cannot write the inputs of the shards.",
                                         x = conditionMessage(e)), call = NULL)
                      })
  failed <- which(!is.na(written$error))
  if (length(failed)) {
    unlink(partial)
    s <- shards[failed[1]]
    cli::cli_abort(c("Cannot write the input of shard {s}.", x = written$error[failed[1]]),
                   call = NULL)
  }
  for (k in seq_along(paths)) {
    if (!file.rename(partial[k], paths[k])) {
      unlink(partial[k:length(paths)])
      cli::cli_abort("Cannot rename the input of shard {shards[k]} to {.file {paths[k]}}.",
                     call = NULL)
    }
  }
  written$digest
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
  if (reduce == "forest") {
    from <- as.integer(unlist(lapply(results, function(r) r[[part]]$from), use.names = FALSE))
    to <- as.integer(unlist(lapply(results, function(r) r[[part]]$to), use.names = FALSE))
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
  # The shards' runs of pairs merged natively: the three columns are the only vectors made.
  column <- function(name) {
    lapply(results, function(r) {
      v <- r$pairs[[name]]
      if (is.integer(v)) v else as.integer(v)
    })
  }
  join_pair_runs_cpp(column("from"), column("to"), column("distance"),
                     quorvel_threads(plan$threads))
}

# A search of files to be sharded: the files read once, natively, into text columns, as the
# engine gives back a file set's columns (the sequences, the `by` columns, and what the result
# shows); the shards' parts are written from these columns, whose strings are never made here.
read_shard_files <- function(plan) {
  if (is.null(plan$x$file)) return(plan)
  read <- function(set) {
    read_tsv_columns_cpp(set$file, engine_set(set, plan)$columns, plan$threads, 0)
  }
  found <- list(x_columns = read(plan$x), y_columns = if (!is.null(plan$y)) read(plan$y))
  plan <- adopt_file_columns(plan, found)
  plan$parts <- TRUE
  plan
}

# sequence_pairs() with `shards` or `output_dir`.
sharded_pairs <- function(plan, shards, nthreads, output_dir, output_format, columns,
                          overwrite = FALSE, resume = TRUE, retries = 1L) {
  plan <- read_shard_files(plan)
  pairs <- sharded_search(plan, shards %||% "auto", nthreads, output_dir, output_format,
                          reduce = "pairs", columns = columns, fun = "sequence_pairs",
                          overwrite = overwrite, resume = resume, retries = retries)
  if (columns && is.null(output_dir)) pairs <- add_pair_columns(pairs, plan)
  pairs
}
