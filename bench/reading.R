# Reading sequence tables and the cluster result from files. read_sequences() of the synthetic
# sets of generate.R (10^6 and 10^7 rows, junction_aa, v_call and j_call) beside
# data.table::fread on the same file in the same run: until the call returns (our columns make
# their strings on access) and after every string of every column is made; the whole pipeline
# from a gzip file of 10^7 rows to its Hamming-1 pairs; and sequence_clusters() from a file of
# 10^6 rows beside the one-set sequence_pairs() call on the same file. Every case runs in a child
# Rscript of its own under /usr/bin/time -v: process s and peak MB are the whole child's, busy
# cores the call's CPU time over its wall time.
#
# QUORVEL_READING_THREADS  threads of every call (default 8: the machine is shared)
# QUORVEL_READING_REPS     runs per case, median reported (default 3; 1 for 10^7 rows)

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

format_rows <- function(df) {
  df$median_s <- format_num(df$median_s)
  df$busy <- sprintf("%.1f", df$busy)
  df$process_s <- format_num(df$process_s)
  df$peak_mb <- format_mb(df$peak_mb)
  df
}

main <- function() {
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
  big <- max(sizes)
  gz <- gzip_copy(synthetic_set(big))
  pipeline <- run_reading("pairs", gz, big, 1L)
  print_table(format_rows(pipeline), paste(
    "The pipeline from a gzip file to the pairs: sequence_pairs(file = <.tsv.gz>, max_distance =",
    "1, metric = \"hamming\")"))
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
