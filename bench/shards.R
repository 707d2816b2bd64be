# Sharded search against one process at the same total thread count: sequence_pairs() on
# synthetic CDR3s at Levenshtein 1 and 2, once in one process with T threads and once as W
# shards on W local worker processes of T / W threads each, for W = 1, 2, 4 (the PSOCK cluster
# that plan(multisession) makes, built here so that each worker can report its own peak memory
# and CPU time). Prints time, its ratio to the one process, the peak resident memory of the
# process and of the largest worker, busy cores (CPU time over wall time, all processes) and
# the rows, with a checksum showing both calls found the same pairs.
# Runs at 10^6 sequences and T = 4; QUORVEL_BENCH_SHARD_THREADS sets T (e.g. 15),
# QUORVEL_BENCH_SHARD_WORKERS the worker counts (e.g. "1 3 5 15"), QUORVEL_BENCH_SHARDS_BIG=1
# adds 10^7 sequences (needs several GB per process), QUORVEL_BENCH_SHARD_SIZES and
# QUORVEL_BENCH_SHARD_DISTANCES choose the sizes and distances (e.g. "1e7" and "1"),
# QUORVEL_BENCH_SHARD_CACHE a folder keeping the inputs between runs and QUORVEL_BENCH_REPS the
# repetitions. A second table runs the search from a TSV file: one process against W = 2 and 4
# shards whose workers read only their own parts, of 10^6 sequences or
# QUORVEL_BENCH_SHARD_FILE_SIZE (e.g. "3e7"), gzip-compressed with QUORVEL_BENCH_SHARD_FILE_GZIP=1.

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

# CDR3-like sequences: "CAS", 6 to 14 residues (mostly 8 to 11), "F"; a quarter are copies of
# earlier ones and a quarter mutants of earlier ones (a substitution, insertion or deletion).
cdr3_like <- function(n, seed) {
  set.seed(seed)
  aa <- strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]]
  middle <- sample(6:14, n, replace = TRUE, prob = stats::dnorm(6:14, 9.5, 1.8))
  seqs <- character(n)
  for (m in unique(middle)) {
    at <- which(middle == m)
    residues <- matrix(sample(aa, length(at) * m, replace = TRUE), ncol = m)
    seqs[at] <- do.call(paste0, as.data.frame(residues))
  }
  seqs <- paste0("CAS", seqs, "F")
  copy <- sort(sample(2:n, n %/% 2))
  source <- vapply(copy, function(i) sample.int(i - 1L, 1L), 0L)
  seqs[copy] <- seqs[source]
  mutant <- copy[seq_along(copy) %% 2 == 0]
  len <- nchar(seqs[mutant])
  pos <- 4L + vapply(len - 4L, function(k) sample.int(k, 1L), 0L)
  kind <- sample(3L, length(mutant), replace = TRUE)
  left <- substr(seqs[mutant], 1L, pos - 1L)
  right <- substr(seqs[mutant], pos + 1L, len)
  new <- sample(aa, length(mutant), replace = TRUE)
  seqs[mutant] <- ifelse(kind == 1L, paste0(left, new, right),
                  ifelse(kind == 2L, paste0(left, new, substr(seqs[mutant], pos, pos), right),
                         paste0(left, right)))
  seqs
}

checksum <- function(pairs) sum(as.numeric(pairs$from) * 3 + as.numeric(pairs$to) + pairs$distance)

# One case: the search in this process, or as shards on a PSOCK cluster of `case$workers`
# processes whose CPU time and peaks are read from the workers themselves.
shard_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  if (!is.null(case$file)) return(file_case(case))
  x <- readRDS(case$input)
  if (case$mode == "one process") {
    return(one_process_case(function() {
      sequence_pairs(x, max_distance = case$d, nthreads = case$threads)
    }, case$reps))
  }
  planned <- shard_plan(x, max_distance = case$d, shards = case$shards)
  run <- on_cluster(case$workers, case$reps, function() {
    sequence_pairs(x, max_distance = case$d, shards = case$shards, nthreads = case$threads)
  })
  pairs <- run$timing$value
  list(seconds = run$timing$median, cpu = run$cpu, rows = nrow(pairs), checksum = checksum(pairs),
       worker_mb = run$worker_mb, shards = nrow(planned), planned_mb = max(planned$memory_mb))
}

# One case of a search of a file: sequence_pairs(file = ) in this process, or as shards on a
# PSOCK cluster writing their files to a folder, each worker reading only its shard's part; the
# process (the driver) reads the file once and writes the parts. The rows of the shards' files
# are read back after the timing to check they are the one process's.
file_case <- function(case) {
  if (case$mode == "one process") {
    return(one_process_case(function() {
      sequence_pairs(file = case$file, max_distance = case$d, nthreads = case$threads)
    }, case$reps))
  }
  run <- on_cluster(case$workers, case$reps, function() {
    out <- tempfile("shards-", work_dir())
    files <- sequence_pairs(file = case$file, max_distance = case$d, shards = case$shards,
                            nthreads = case$threads, output_dir = out)
    files$file
  })
  rows <- do.call(rbind, lapply(run$timing$value, utils::read.delim))
  rows <- rows[order(rows$from, rows$to), ]
  list(seconds = run$timing$median, cpu = run$cpu, rows = nrow(rows), checksum = checksum(rows),
       worker_mb = run$worker_mb, shards = length(run$timing$value), driver_mb = run$driver_mb)
}

# The one-process run of `call`, `reps` times: its median time, CPU time per run and rows.
one_process_case <- function(call, reps) {
  start_measuring()
  timing <- time_reps(call, reps)
  pairs <- timing$value
  list(seconds = timing$median, cpu = timing$cpu / timing$reps, rows = nrow(pairs),
       checksum = checksum(pairs), worker_mb = NA_real_, shards = 1L)
}

# `call` run `reps` times under future's plan on a PSOCK cluster of `workers` processes with
# Quorvel attached (built here so that each worker reports its own peak memory and CPU time):
# the timing, the CPU time of all processes per run, the largest worker's peak and this
# process's peak since the timing began.
on_cluster <- function(workers, reps, call) {
  cl <- parallel::makePSOCKcluster(workers)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(Quorvel)))
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  worker_cpu <- function() {
    sum(unlist(parallel::clusterEvalQ(cl, sum(proc.time()[c("user.self", "sys.self")]))))
  }
  parallel::clusterCall(cl, restart_peak)
  start_measuring()
  cpu0 <- worker_cpu()
  timing <- time_reps(call, reps)
  list(timing = timing, cpu = (timing$cpu + worker_cpu() - cpu0) / reps,
       worker_mb = max(unlist(parallel::clusterCall(cl, proc_status_mb, "VmHWM"))),
       driver_mb = proc_status_mb("VmHWM"))
}

# The sequences of `n` as a TSV file (sequence and a gene column), gzip-compressed with `gzip`;
# kept in the folder QUORVEL_BENCH_SHARD_CACHE names, else made in the run's temporary directory.
file_input <- function(n, gzip = FALSE) {
  cache <- Sys.getenv("QUORVEL_BENCH_SHARD_CACHE")
  name <- sprintf("cdr3-like-%g.tsv%s", n, if (gzip) ".gz" else "")
  path <- file.path(if (nzchar(cache)) cache else work_dir(), name)
  if (nzchar(cache) && file.exists(path)) return(path)
  x <- readRDS(cached_input(n))
  set.seed(14L)
  v <- sample(sprintf("TRBV%d", 1:30), length(x), replace = TRUE)
  con <- if (gzip) gzfile(path, "w", compression = 1L) else file(path, "w")
  writeLines(c("junction_aa\tv_call", paste(x, v, sep = "\t")), con)
  close(con)
  path
}

# The synthetic input of `n` sequences, made once per folder QUORVEL_BENCH_SHARD_CACHE names
# (making 10^7 takes minutes), else in the run's temporary directory.
cached_input <- function(n) {
  name <- sprintf("cdr3-like-%g", n)
  cache <- Sys.getenv("QUORVEL_BENCH_SHARD_CACHE")
  if (!nzchar(cache)) return(save_input(cdr3_like(n, 13L), name))
  path <- file.path(cache, paste0(name, ".rds"))
  if (!file.exists(path)) saveRDS(cdr3_like(n, 13L), path, compress = FALSE)
  path
}

env_number <- function(name, default) {
  value <- Sys.getenv(name)
  if (!nzchar(value)) return(default)
  as.integer(strsplit(trimws(value), "[ ,]+")[[1]])
}

main <- function() {
  sizes <- 1e6
  if (!Sys.getenv("QUORVEL_BENCH_SHARDS_BIG") %in% c("", "0", "false", "FALSE")) {
    sizes <- c(sizes, 1e7)
  }
  sizes <- as.numeric(env_number("QUORVEL_BENCH_SHARD_SIZES", sizes))
  if (bench_quick()) sizes <- 1e5
  distances <- env_number("QUORVEL_BENCH_SHARD_DISTANCES", 1:2)
  threads <- env_number("QUORVEL_BENCH_SHARD_THREADS", 4L)
  counts <- env_number("QUORVEL_BENCH_SHARD_WORKERS", c(1L, 2L, 4L))
  counts <- counts[counts <= threads]
  reps <- env_number("QUORVEL_BENCH_REPS", 1L)
  bench_header(sprintf("sequence_pairs: one process of %d threads against shards on W workers",
                       threads),
               "synthetic CDR3s (CAS + 6-14 residues + F, copies and mutants), seed 13",
               sprintf(paste("%s sequences, Levenshtein %s; one process at %d threads,",
                             "then W shards on W workers of %d / W threads, W = %s;",
                             "median of %d run(s)"),
                       paste(format_count(sizes), collapse = " and "),
                       paste(distances, collapse = " and "), threads, threads,
                       paste(counts, collapse = ", "), reps))
  rows <- list()
  for (n in sizes) {
    input <- cached_input(n)
    for (d in distances) {
      one <- run_case(list(mode = "one process", input = input, d = d, threads = threads,
                           reps = reps))
      runs <- list(c(list(mode = sprintf("one process, %d threads", threads)), one))
      for (w in counts) {
        many <- run_case(list(mode = "sharded", input = input, d = d, workers = w, shards = w,
                              threads = max(1L, threads %/% w), reps = reps))
        runs[[length(runs) + 1L]] <- c(list(mode = sprintf("%d workers x %d threads", w,
                                                         max(1L, threads %/% w))), many)
        bench_note(sprintf(paste("n = %s, d = %d, W = %d: sharded / one process = %s in time",
                                 "(target %s at W = 4); worker peak %s MB (target at most",
                                 "1.5 / W of the process peak + 200 = %s MB)"),
                           format_count(n), d, w, format_ratio(many$seconds / one$seconds),
                           format_ratio(1.2), format_mb(many$worker_mb %||% NA),
                           format_mb(1.5 / w * (one$peak_mb %||% NA) + 200)))
      }
      for (r in runs) {
        rows[[length(rows) + 1L]] <- data.frame(
          sequences = format_count(n), distance = d, run = r$mode,
          shards = if (is.null(r$error)) r$shards else NA,
          seconds = format_num(r$seconds %||% NA),
          vs_one = format_ratio((r$seconds %||% NA) / (one$seconds %||% NA)),
          busy_cores = format_num((r$cpu %||% NA) / (r$seconds %||% NA)),
          process_mb = format_mb(r$peak_mb %||% NA), worker_mb = format_mb(r$worker_mb %||% NA),
          planned_mb = format_mb(r$planned_mb %||% NA),
          rows = if (is.null(r$error)) format_count(r$rows) else r$error,
          same_rows = if (is.null(r$error) && !is.null(one$checksum)) {
            identical(r$checksum, one$checksum)
          } else NA)
      }
    }
  }
  print_table(do.call(rbind, rows), paste(
    "Times are medians (wall clock, seconds); vs_one is the time over the one process's;",
    "process_mb is the peak resident memory of the calling process (for the sharded runs: the",
    "joining process), worker_mb the largest peak among the workers, planned_mb the largest",
    "memory_mb of shard_plan() (the search alone, without the worker's R process); busy_cores is",
    "CPU time of all processes over wall time."))
  file_n <- as.numeric(env_number("QUORVEL_BENCH_SHARD_FILE_SIZE", 1e6))
  file_gzip <- !Sys.getenv("QUORVEL_BENCH_SHARD_FILE_GZIP") %in% c("", "0", "false", "FALSE")
  file_table(if (bench_quick()) 1e5 else file_n, threads, counts[counts > 1], reps, file_gzip)
  bench_footer()
}

# Shards of a file: sequence_pairs(file = , shards = W, output_dir = ) beside
# sequence_pairs(file = ) in one process at T threads, Levenshtein 1, the driver reading the
# file once into its native columns and writing each shard's part, each worker reading its part.
file_table <- function(n, threads, counts, reps, gzip = FALSE) {
  path <- file_input(n, gzip)
  one <- run_case(list(mode = "one process", file = path, d = 1L, threads = threads,
                       reps = reps))
  runs <- list(c(list(mode = sprintf("one process, %d threads", threads)), one))
  for (w in counts) {
    many <- run_case(list(mode = "sharded", file = path, d = 1L, workers = w, shards = w,
                          threads = max(1L, threads %/% w), reps = reps))
    runs[[length(runs) + 1L]] <- c(list(mode = sprintf("%d workers x %d threads", w,
                                                     max(1L, threads %/% w))), many)
    bench_note(sprintf(paste("%sfile of %s, d = 1, W = %d: sharded / one process = %s in time;",
                             "driver peak %s MB, worker peak %s MB, one process peak %s MB"),
                       if (gzip) "gzip " else "", format_count(n), w,
                       format_ratio(many$seconds / one$seconds),
                       format_mb(many$driver_mb %||% NA), format_mb(many$worker_mb %||% NA),
                       format_mb(one$peak_mb %||% NA)))
  }
  rows <- lapply(runs, function(r) {
    data.frame(
      sequences = format_count(n), run = r$mode,
      shards = if (is.null(r$error)) r$shards else NA,
      seconds = format_num(r$seconds %||% NA),
      vs_one = format_ratio((r$seconds %||% NA) / (one$seconds %||% NA)),
      busy_cores = format_num((r$cpu %||% NA) / (r$seconds %||% NA)),
      driver_mb = format_mb(r$driver_mb %||% r$peak_mb %||% NA),
      worker_mb = format_mb(r$worker_mb %||% NA),
      rows = if (is.null(r$error)) format_count(r$rows) else r$error,
      same_rows = if (is.null(r$error) && !is.null(one$checksum)) {
        identical(r$checksum, one$checksum)
      } else NA)
  })
  print_table(do.call(rbind, rows), paste(
    "From a file: sequence_pairs(file = <TSV>, max_distance = 1) in one process, then with",
    "shards = W and output_dir, W workers of T / W threads; driver_mb is the peak resident",
    "memory of the calling process (reading the file, planning, writing the parts; for the one",
    "process, the whole search), worker_mb the largest worker's; times are medians in seconds."))
}

bench_entry(shard_case, main)
