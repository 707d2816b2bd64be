# Reading sequence tables and the cluster result from files. read_sequences() of the synthetic
# sets of generate.R (10^6 and 10^7 rows, junction_aa, v_call and j_call) beside
# data.table::fread on the same file in the same run: until the call returns (our columns make
# their strings on access) and after every string of every column is made; the whole pipeline
# from a gzip file of 10^7 rows to its Hamming-1 pairs; and sequence_clusters() from a file of
# 10^6 rows beside the one-set sequence_pairs() call on the same file. Every case runs in a child
# Rscript of its own under /usr/bin/time -v: process s and peak MB are the whole child's, busy
# cores the call's CPU time over its wall time.
#
# The pipeline case runs three child processes of its own, each timed whole (Rscript start to
# end) under /usr/bin/time -v, beside the target of 5 s; with it, the busy cores of one set's and
# of query-against-target searches from gzip files at 10^6 and 10^7 rows beside the target of
# 0.6 x the threads.
#
# QUORVEL_READING_THREADS  threads of every call (default 8: the machine is shared)
# QUORVEL_READING_REPS     runs per case, median reported (default 3; 1 for 10^7 rows)
# QUORVEL_READING_CASES    "all" (default), or "pipeline" for the pipeline and busy cores only

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

reading_threads <- function() as.integer(Sys.getenv("QUORVEL_READING_THREADS", 8L))
reading_reps <- function() as.integer(Sys.getenv("QUORVEL_READING_REPS", 3L))

# Every string of every column made: a copy of each column through its elements.
make_every_string <- function(frame) {
  for (column in frame) if (is.character(column)) invisible(column[seq_along(column)])
  frame
}

reading_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  threads <- case$threads
  labels <- c("v_call", "j_call")
  call <- switch(case$what,
    quorvel = function() read_sequences(case$file, labels = labels, nthreads = threads),
    quorvel_strings = function() {
      make_every_string(read_sequences(case$file, labels = labels, nthreads = threads))
    },
    fread = function() {
      data.table::fread(case$file, sep = "\t", nThread = threads, showProgress = FALSE)
    },
    pairs = function() {
      sequence_pairs(file = case$file, max_distance = 1, metric = "hamming", nthreads = threads)
    },
    query_target = function() {
      sequence_pairs(file = case$file, y_file = case$y_file, max_distance = 1,
                     metric = "hamming", nthreads = threads)
    },
    clusters = function() {
      sequence_clusters(file = case$file, max_distance = 1, metric = "hamming",
                        nthreads = threads)
    }
  )
  if (case$what == "fread") suppressPackageStartupMessages(library(data.table))
  start_measuring()
  timing <- time_reps(call, case$reps, max_seconds = Inf)
  list(call_s = timing$median, busy = timing$busy, reps = timing$reps,
       rows = nrow(timing$value))
}

# The gzip copy of a cached set, made once next to it.
gzip_copy <- function(path) {
  out <- paste0(path, ".gz")
  if (!file.exists(out)) {
    tmp <- paste0(out, ".part")
    system2("gzip", c("-c", shQuote(path)), stdout = tmp)
    file.rename(tmp, out)
  }
  out
}

run_reading <- function(what, file, n, reps) {
  report <- run_case(list(what = what, file = file, threads = reading_threads(), reps = reps),
                     timed = TRUE)
  if (!is.null(report$error)) stop(what, " failed: ", report$error)
  data.frame(rows_in = format_count(n), call = what, median_s = report$call_s,
             busy = report$busy, process_s = report$process_s, peak_mb = report$peak_mb,
             rows_out = format_count(report$rows), runs = report$reps)
}

# Targets of the whole pipeline at 10^7 rows and of the busy cores of a search.
pipeline_target_s <- 5
busy_target_share <- 0.6

# Runs of a case, each in a child process of its own timed whole: medians of the process and
# call times and of the call's busy cores, the largest peak.
run_processes <- function(what, file, n, runs = reading_reps(), y_file = NULL) {
  threads <- reading_threads()
  reports <- lapply(seq_len(runs), function(r) {
    report <- run_case(list(what = what, file = file, y_file = y_file, threads = threads,
                            reps = 1L), timed = TRUE)
    if (!is.null(report$error)) stop(what, " failed: ", report$error)
    report
  })
  pick <- function(name) vapply(reports, function(r) as.numeric(r[[name]]), 0)
  data.frame(rows_in = format_count(n), call = what, threads = threads,
             process_s = stats::median(pick("process_s")), call_s = stats::median(pick("call_s")),
             busy = stats::median(pick("busy")), peak_mb = max(pick("peak_mb")),
             rows_out = format_count(reports[[1]]$rows), runs = runs)
}

# Wall time at `threads` from one at `used` threads with `busy` cores, if the busy share of the
# work spread over the extra threads and the rest stayed as it is (Amdahl's law).
extrapolated_s <- function(wall, busy, used, threads) {
  parallel <- pmin(1, pmax(0, (busy - 1) / (used - 1)))
  wall * ((1 - parallel) + parallel * used / threads)
}

pipeline_tables <- function() {
  big <- if (bench_quick()) 1e5 else 1e7
  threads <- reading_threads()
  gz <- gzip_copy(synthetic_set(big))
  pipeline <- run_processes("pairs", gz, big)
  pipeline$target_s <- pipeline_target_s
  pipeline$vs_target <- format_ratio(pipeline_target_s / pipeline$process_s)
  # The process outside the call (R's start, loading the package) stays as it is.
  pipeline$est_15_s <- pipeline$process_s - pipeline$call_s +
    extrapolated_s(pipeline$call_s, pipeline$busy, threads, 15L)
  shown <- pipeline
  for (col in c("process_s", "call_s", "est_15_s")) shown[[col]] <- format_num(shown[[col]])
  shown$busy <- sprintf("%.1f", shown$busy)
  shown$peak_mb <- format_mb(shown$peak_mb)
  print_table(shown, paste(
    "The pipeline from a gzip file to the pairs: sequence_pairs(file = <.tsv.gz>, max_distance =",
    "1, metric = \"hamming\") as a whole process (Rscript start to end, /usr/bin/time -v), median",
    "of the runs; call_s and busy (CPU over wall) are the call's; vs_target: the target over",
    "process_s (above 1 meets it); est_15_s: process_s at 15 threads if the call's busy share",
    "spread over them (an estimate, not a measurement)"))

  sizes <- if (bench_quick()) 1e5 else c(1e6, 1e7)
  query <- gzip_copy(synthetic_set(min(sizes), seed = 20240613L))
  rows <- list()
  for (n in sizes) {
    target <- gzip_copy(synthetic_set(n))
    one <- if (n == big) pipeline else
      run_processes("pairs", target, n)
    both <- run_processes("query_target", query, n, y_file = target)
    for (row in list(one, both)) {
      rows[[length(rows) + 1]] <- data.frame(
        target_rows = row$rows_in, call = row$call, threads = row$threads,
        call_s = format_num(row$call_s), busy = sprintf("%.1f", row$busy),
        busy_share = sprintf("%.2f", row$busy / row$threads), target_share = busy_target_share,
        rows_out = row$rows_out, runs = row$runs)
    }
  }
  print_table(do.call(rbind, rows), sprintf(paste(
    "Busy cores of the call (CPU over wall, median of the runs) from gzip files: one set, and a",
    "query set of %s rows against the target; busy_share: busy over the threads, beside the",
    "target share"), format_count(min(sizes))))
}

format_rows <- function(df) {
  df$median_s <- format_num(df$median_s)
  df$busy <- sprintf("%.1f", df$busy)
  df$process_s <- format_num(df$process_s)
  df$peak_mb <- format_mb(df$peak_mb)
  df
}

main <- function() {
  if (identical(Sys.getenv("QUORVEL_READING_CASES"), "pipeline")) {
    bench_header("READING: the pipeline from a gzip file to its Hamming-1 pairs; busy cores",
                 "synthetic sets of generate.R, gzip-compressed (seeds 20240612 and 20240613)",
                 sprintf(paste("%d threads for every call (the machine's 15 cores are shared);",
                               "%d process(es) per case, median"), reading_threads(),
                         reading_reps()))
    pipeline_tables()
    return(bench_footer())
  }
  sizes <- if (bench_quick()) 1e5 else c(1e6, 1e7)
  threads <- reading_threads()
  bench_header("READING: read_sequences() beside data.table::fread; clusters from a file",
               sprintf("synthetic sets of generate.R (%s rows, seed 20240612)",
                       paste(format_count(sizes), collapse = " and ")),
               sprintf(paste("%d threads for every call (the machine's 15 cores are shared);",
                             "%d run(s) per case at 10^6, 1 at 10^7, median"), threads,
                       reading_reps()))
  reads <- list()
  for (n in sizes) {
    file <- synthetic_set(n)
    reps <- if (n >= 1e7) 1L else reading_reps()
    rows <- do.call(rbind, lapply(c("quorvel", "quorvel_strings", "fread"), run_reading,
                                  file = file, n = n, reps = reps))
    rows$vs_fread <- format_ratio(rows$median_s[rows$call == "fread"] / rows$median_s)
    reads[[length(reads) + 1]] <- rows
  }
  reads <- do.call(rbind, reads)
  print_table(format_rows(reads), paste(
    "read_sequences(file, labels = c(\"v_call\", \"j_call\")): quorvel until the call returns",
    "(strings made on access), quorvel_strings with every string of the three columns made, and",
    "data.table::fread of the same file; vs_fread: fread's median over this one (above 1 is",
    "faster than fread)"))
  pipeline_tables()
  n <- if (bench_quick()) 1e5 else 1e6
  file <- synthetic_set(n)
  clusters <- do.call(rbind, lapply(c("pairs", "clusters"), run_reading, file = file, n = n,
                                    reps = reading_reps()))
  clusters$vs_pairs <- format_ratio(clusters$median_s / clusters$median_s[1])
  print_table(format_rows(clusters), paste(
    "sequence_clusters(file = f, max_distance = 1, metric = \"hamming\") beside",
    "sequence_pairs() with the same arguments; vs_pairs: the call's median over the pairs'"))
  bench_footer()
}

bench_entry(reading_case, main)
