# The driver of a sharded search of a file, up to the moment its futures start: the peak
# resident memory of sequence_pairs(file = <gzip TSV>, shards = 4, output_dir = ) while it reads
# the file, plans the shards, writes their parts and opens the manifest (a tracer stops the call
# as the queue of futures starts, so no shard runs), beside the target of 1 GB at 3 x 10^7
# sequences; and the planner's text keys (lengths and first copies of the file's column) at 1
# and 4 threads, their time and their peak over the column as read. Inputs are the CDR3-like
# files of generate.R's stream_shard_file(), kept in QUORVEL_BENCH_SHARD_CACHE (else made in
# the run's temporary directory); QUORVEL_BENCH_DRIVER_SIZES chooses the sizes ("1e7 3e7").

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

driver_target_mb <- 1024

driver_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  ns <- asNamespace("Quorvel")
  if (case$kind == "keys") {
    x <- ns$read_tsv_columns_cpp(case$file, "junction_aa", 4L, 0)$junction_aa
    base <- start_measuring()
    timing <- time_reps(function() ns$text_keys_cpp(x, NULL, TRUE, case$threads), case$reps)
    return(list(seconds = timing$median, over_mb = proc_status_mb("VmHWM") - base,
                distinct = sum(timing$value$first == seq_along(x))))
  }
  # Each stage's peak as it ends; the queue of futures is where the driver stops.
  seen <- new.env()
  for (f in c("read_shard_files", "plan_shards", "write_parts", "open_manifest")) {
    suppressMessages(trace(f, exit = bquote(assign(.(f), .(proc_status_mb)("VmHWM"),
                                                   envir = .(seen))),
                           where = ns, print = FALSE))
  }
  suppressMessages(trace("run_queue", quote(stop(structure(class = c("driver_done", "error",
                                                                     "condition"),
                                                           list(message = "done")))),
                         where = ns, print = FALSE))
  out <- tempfile("driver-", work_dir())
  t0 <- proc.time()[["elapsed"]]
  tryCatch(sequence_pairs(file = case$file, max_distance = 1, shards = 4, nthreads = 4,
                          output_dir = out),
           driver_done = function(e) NULL)
  seconds <- proc.time()[["elapsed"]] - t0
  unlink(out, recursive = TRUE)
  list(seconds = seconds, peaks = unlist(as.list(seen)))
}

env_number <- function(name, default) {
  value <- Sys.getenv(name)
  if (!nzchar(value)) return(default)
  as.numeric(strsplit(trimws(value), "[ ,]+")[[1]])
}

main <- function() {
  sizes <- as.numeric(env_number("QUORVEL_BENCH_DRIVER_SIZES", 1e7))
  if (bench_quick()) sizes <- 1e5
  reps <- env_number("QUORVEL_BENCH_REPS", 3L)
  bench_header("The driver of a sharded search of a file, up to its futures; the planner's keys",
               "CDR3-like gzip TSV of generate.R's stream_shard_file() (seed 13)",
               sprintf(paste("%s sequences; driver: shards = 4, Levenshtein 1, 4 threads;",
                             "keys at 1 and 4 threads, median of %d"),
                       paste(format_count(sizes), collapse = " and "), reps))
  cache <- Sys.getenv("QUORVEL_BENCH_SHARD_CACHE")
  dir <- if (nzchar(cache)) cache else work_dir()
  driver_rows <- list()
  key_rows <- list()
  for (n in sizes) {
    file <- stream_shard_file(n, dir)
    d <- run_case(list(kind = "driver", file = file), timed = TRUE)
    if (!is.null(d$error)) stop(d$error)
    driver_rows[[length(driver_rows) + 1L]] <- data.frame(
      sequences = format_count(n), seconds = format_num(d$seconds),
      read_mb = format_mb(d$peaks[["read_shard_files"]]),
      planned_mb = format_mb(d$peaks[["plan_shards"]]),
      parts_mb = format_mb(d$peaks[["write_parts"]]),
      manifest_mb = format_mb(d$peaks[["open_manifest"]]),
      process_peak_mb = format_mb(d$peak_mb), target_mb = driver_target_mb,
      under_target = d$peak_mb < driver_target_mb)
    bench_note(sprintf("n = %s: driver peak %s MB against the target %d MB (at 3 x 10^7)",
                       format_count(n), format_mb(d$peak_mb), driver_target_mb))
    for (threads in c(1L, 4L)) {
      k <- run_case(list(kind = "keys", file = file, threads = threads, reps = reps))
      if (!is.null(k$error)) stop(k$error)
      key_rows[[length(key_rows) + 1L]] <- data.frame(
        sequences = format_count(n), threads = threads, seconds = format_num(k$seconds),
        over_column_mb = format_mb(k$over_mb), distinct = format_count(k$distinct))
    }
  }
  print_table(do.call(rbind, driver_rows), paste(
    "sequence_pairs(file = <gzip TSV>, shards = 4, output_dir = ), stopped as its futures would",
    "start: seconds to there, the peak resident memory (MB) as reading, planning, writing the",
    "parts and opening the manifest end, and the whole process's peak (/usr/bin/time -v),",
    "beside the target."))
  print_table(do.call(rbind, key_rows), paste(
    "The planner's keys of the file's column (lengths and first copies, text_keys_cpp):",
    "median seconds and the peak over the column as read (MB, the result's two integer vectors",
    "included)."))
  bench_footer()
}

bench_entry(driver_case, main)
