# Edge lists at scale: fast_edge_list on the synthetic repertoires of generate.R at 10^5 and
# 10^6 sequences (3 x 10^6 and 10^7 on request), Hamming d = 1, 2, Levenshtein d = 1, 2 and
# Damerau d = 2, plus Levenshtein d = 3 on the real CDR3s, at 1 thread and at all cores. Every
# case runs in a child Rscript under /usr/bin/time -v, which gives the process's wall time and
# peak memory; the child reads the junction_aa column natively and times the call alone with
# time_reps() (run.R), so busy cores = CPU time / wall time of the call. The figures measured on the
# same kind of data with the fastest peer tool are printed beside ours.
#
# QUORVEL_SCALE_SIZES    sizes, e.g. 1e5,1e6,3e6,1e7 (default 1e5,1e6; 1e5 with BENCH_QUICK)
# QUORVEL_SCALE_JOBS     of hamming1 hamming2 levenshtein1 levenshtein2 damerau2 real3
#                        levenshtein3 (default all but levenshtein3)
# QUORVEL_SCALE_THREADS  the "all cores" thread count (default: every core)
# QUORVEL_SCALE_SERIAL_MAX  largest size also run at 1 thread (default 1e6)
# QUORVEL_SCALE_REPS     runs per case, median reported (default 1)

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})
jobs <- list(
  hamming1 = list(label = "Hamming 1", metric = "hamming", threshold = 1),
  hamming2 = list(label = "Hamming 2", metric = "hamming", threshold = 2),
  levenshtein1 = list(label = "Levenshtein 1", metric = "levenshtein", threshold = 1),
  levenshtein2 = list(label = "Levenshtein 2", metric = "levenshtein", threshold = 2),
  damerau2 = list(label = "Damerau 2", metric = "damerau", threshold = 2),
  levenshtein3 = list(label = "Levenshtein 3", metric = "levenshtein", threshold = 3),
  real3 = list(label = "Levenshtein 3, real", metric = "levenshtein", threshold = 3, real = TRUE)
)
default_jobs <- setdiff(names(jobs), "levenshtein3")

# Measured on one 15-core machine with the same kind of data (whole-process time, medians of
# interleaved repeats): Quorvel's call and peak then, and the peer's whole process and peak.
reference <- utils::read.csv(text = "
job,n,threads,call_s,process_s,peak_mb,peer_s,peer_mb
hamming1,1e6,15,0.6,2.1,244,2.6,136
hamming2,1e6,1,125,126,262,185,137
hamming2,1e6,15,7.9,9.5,266,16.5,161
hamming2,3e6,15,90,97,706,54,460
levenshtein1,1e6,15,1.2,2.7,567,2.6,137
levenshtein1,1e7,15,15.5,46.7,5000,30.9,1250
hamming1,1e7,15,14.7,49.5,1900,30.6,1250
levenshtein2,1e6,15,6.4,7.9,2800,,
levenshtein2,3e6,15,32.6,39.5,8800,,
hamming2,1e5,15,0.12,,,,
")

env_list <- function(name, default) {
  value <- Sys.getenv(name)
  if (!nzchar(value)) return(default)
  strsplit(gsub("\\s", "", value), ",")[[1]]
}

# Rough peak of one case in MB, from measured peaks with room to spare; a case that would not
# fit in the memory available now is skipped rather than let the machine swap.
expected_peak_mb <- function(job, n) {
  per_million <- switch(job, levenshtein2 = , damerau2 = 600, levenshtein3 = 1500, 400)
  300 + per_million * n / 1e6
}

scale_case <- function(case) {
  loadNamespace("Quorvel")
  Quorvel:::thread_setting(case$threads)
  t0 <- proc.time()
  seqs <- if (exists("read_sequences", asNamespace("Quorvel"))) {
    Quorvel::read_sequences(case$path, case$column, nthreads = case$threads)[[1]]
  } else {
    utils::read.delim(case$path, quote = "", comment.char = "", na.strings = character(),
                      colClasses = "character")[[case$column]]
  }
  read_s <- (proc.time() - t0)[["elapsed"]]
  timing <- time_reps(function() {
    Quorvel::fast_edge_list(seqs, case$threshold, NULL, NULL, FALSE, FALSE, case$metric, "none",
                            NULL, -10L, -1L, "all")
  }, case$reps, max_seconds = Inf)
  list(n = length(seqs), distinct = length(unique(seqs)), read_s = read_s,
       call_s = timing$median, busy = timing$busy, rows = nrow(timing$value))
}

growth <- function(t1, t2, n1, n2) {
  if (is.na(t1) || is.na(t2) || t1 <= 0) return(NA_real_)
  log(t2 / t1) / log(n2 / n1)
}

main <- function() {
  if (!file.exists("/usr/bin/time")) {
    cat("scale: skipped, /usr/bin/time is missing\n")
    return(invisible())
  }
  default_sizes <- if (bench_quick()) "1e5" else c("1e5", "1e6")
  sizes <- as.numeric(env_list("QUORVEL_SCALE_SIZES", default_sizes))
  chosen <- env_list("QUORVEL_SCALE_JOBS", default_jobs)
  unknown <- setdiff(chosen, names(jobs))
  if (length(unknown)) stop("unknown QUORVEL_SCALE_JOBS: ", paste(unknown, collapse = ", "))
  many <- as.integer(Sys.getenv("QUORVEL_SCALE_THREADS", all_cores()))
  serial_max <- as.numeric(Sys.getenv("QUORVEL_SCALE_SERIAL_MAX", "1e6"))
  reps <- as.integer(Sys.getenv("QUORVEL_SCALE_REPS", "1"))
  real_path <- normalizePath(file.path(data_dir(), "cdr3.tsv"), mustWork = FALSE)

  bench_header("SCALE: fast_edge_list on synthetic CDR3-like sets", sprintf(
    "synthetic sets of generate.R %s, cached in %s; real set %s", generator_version,
    bench_cache_dir(), real_path), sprintf(paste(
    "%s; sizes %s; threads 1 (sizes up to %s) and %d; %d run(s) per case, median;",
    "normalize \"none\", link_mode all pairs, no labels"),
    paste(chosen, collapse = ", "), paste(format_count(sizes), collapse = ", "),
    format_count(serial_max), many, reps))

  rows <- list()
  for (job in chosen) {
    job_case <- jobs[[job]]
    job_sizes <- if (isTRUE(job_case$real)) NA_real_ else sizes
    for (n in job_sizes) {
      if (isTRUE(job_case$real)) {
        if (!file.exists(real_path)) next
        path <- real_path
        column <- "cdr3"
      } else {
        path <- synthetic_set(n)
        column <- "junction_aa"
      }
      size <- if (is.na(n)) 75280 else n
      counts <- if (size <= serial_max) unique(c(1L, many)) else many
      for (threads in counts) {
        need <- expected_peak_mb(job, size)
        result <- if (need > 0.8 * mem_available_mb()) {
          list(error = sprintf("skipped: needs about %.0f MB", need))
        } else {
          run_case(list(path = path, column = column, metric = job_case$metric,
                        threshold = job_case$threshold, threads = threads, reps = reps),
                   timed = TRUE)
        }
        ref <- reference[reference$job == job & reference$n == size &
                           reference$threads == (if (threads == 1L) 1L else 15L), ]
        rows[[length(rows) + 1L]] <- data.frame(
          job = job_case$label, key = job, n = result$n %||% size, threads = threads,
          distinct = result$distinct %||% NA, read_s = result$read_s %||% NA,
          call_s = result$call_s %||% NA, busy = result$busy %||% NA,
          process_s = result$process_s %||% NA, peak_mb = result$peak_mb %||% NA,
          rows = result$rows %||% NA, note = result$error %||% "",
          ref_call = if (nrow(ref)) ref$call_s else NA,
          ref_peak = if (nrow(ref)) ref$peak_mb else NA,
          peer_s = if (nrow(ref)) ref$peer_s else NA, peer_mb = if (nrow(ref)) ref$peer_mb else NA)
        cat(sprintf("  %s, n = %s, %d thread(s): %s\n", job_case$label, format_count(size),
                    threads, if (is.null(result$error)) sprintf("call %.2f s", result$call_s)
                    else result$error))
      }
    }
  }
  if (!length(rows)) {
    bench_note("no case ran")
    return(bench_footer())
  }
  tab <- do.call(rbind, rows)
  tab$growth <- NA_real_
  for (r in seq_len(nrow(tab))) {
    prev <- which(tab$key == tab$key[r] & tab$threads == tab$threads[r] & tab$n < tab$n[r])
    if (length(prev)) {
      p <- prev[which.max(tab$n[prev])]
      tab$growth[r] <- growth(tab$call_s[p], tab$call_s[r], tab$n[p], tab$n[r])
    }
  }
  out <- data.frame(
    job = tab$job, n = format_count(tab$n), threads = tab$threads,
    `read s` = format_num(tab$read_s), `call s` = format_num(tab$call_s),
    `busy cores` = format_num(tab$busy, 2), `process s` = format_num(tab$process_s),
    `peak MB` = format_mb(tab$peak_mb), rows = ifelse(is.na(tab$rows), "-", format_count(tab$rows)),
    growth = format_num(tab$growth, 2),
    `ref call s` = format_num(tab$ref_call), `ref peak MB` = format_mb(tab$ref_peak),
    `peer s` = format_num(tab$peer_s), `peer MB` = format_mb(tab$peer_mb),
    note = tab$note, check.names = FALSE)
  print_table(out, paste(
    "call = the fast_edge_list call alone; busy cores = its CPU time / wall time; process and",
    "peak = the whole child Rscript (start, package load, native read, call) from /usr/bin/time",
    "-v; growth = exponent of call time against the previous size at the same thread count.",
    "ref = the earlier Quorvel figures and peer = the peer tool's whole process, both measured",
    "at 15 threads (or 1) on a 15-core machine; quote them against our all-cores rows with",
    "the thread counts in mind."))
  bench_footer()
}

bench_entry(scale_case, main)
