# TCRdist and the affine-gap alignment distance: sequence_pairs() on synthetic CDR3s
# (generate.R), TCRdist at limits 12 and 24 on 10^5 sequences and the alignment distance at 20
# on 10^4 (and 10^5 when QUORVEL_BENCH_FIELD_BIG=1), at 1 and 4 threads. Prints the time, busy
# cores (CPU / wall), peak memory, the rows, the pairs the kernel checked per second per busy
# core, and the fraction of pairs the length bound skipped (counted here from the lengths of
# the unique sequences, as the search sees them), beside the targets at 15 threads. Every case
# runs in a child Rscript of its own under /usr/bin/time -v.
#
# QUORVEL_BENCH_FIELD_BIG  1 adds 10^6 sequences under TCRdist and 10^5 under the alignment
#                          distance (minutes at 4 threads)

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

field_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  x <- readRDS(case$input)
  call <- function() {
    sequence_pairs(x, max_distance = case$limit, metric = case$metric, nthreads = case$threads,
                   unknown = "ignore")
  }
  start_measuring()
  timing <- time_reps(call, 1L, max_seconds = Inf)
  list(seconds = timing$median, cpu = timing$cpu, rows = nrow(timing$value))
}

# Pairs of unique sequences whose lengths differ by at most `reach`, and all pairs.
window_pairs <- function(x, reach) {
  counts <- table(nchar(unique(x)))
  len <- as.integer(names(counts))
  n <- as.numeric(counts)
  near <- 0
  for (a in seq_along(len)) for (b in seq_along(len)) {
    if (b < a || abs(len[a] - len[b]) > reach) next
    near <- near + if (a == b) n[a] * (n[a] - 1) / 2 else n[a] * n[b]
  }
  list(near = near, all = sum(n) * (sum(n) - 1) / 2)
}

main <- function() {
  big <- !Sys.getenv("QUORVEL_BENCH_FIELD_BIG") %in% c("", "0", "false", "FALSE")
  cases <- list(
    list(metric = "tcrdist", n = 1e5, limit = 12, reach = 1, target = "< 2 s at 15 threads"),
    list(metric = "tcrdist", n = 1e5, limit = 24, reach = 2, target = "< 2 s at 15 threads"),
    list(metric = "alignment", n = 1e4, limit = 20, reach = 1, target = "-")
  )
  if (big) {
    cases <- c(cases, list(
      list(metric = "tcrdist", n = 1e6, limit = 24, reach = 2, target = "-"),
      list(metric = "alignment", n = 1e5, limit = 20, reach = 1, target = "< 30 s at 15 threads")
    ))
  }
  if (bench_quick()) {
    cases <- lapply(cases, function(cs) {
      cs$n <- min(cs$n, 1e4)
      cs
    })
  }
  bench_header("sequence_pairs: TCRdist and the alignment distance",
               "synthetic CDR3s of generate.R (seed 20240612)",
               paste("TCRdist (defaults: dist_weight 3, gap_penalty 12) at 12 and 24 on 10^5,",
                     "the alignment distance (BLOSUM62, gaps -11/-11) at 20 on 10^4; 1 and 4",
                     "threads; one run each", if (big) "; with 10^6 / 10^5 (BIG)"))
  rows <- list()
  for (cs in cases) {
    x <- utils::read.delim(synthetic_set(cs$n), stringsAsFactors = FALSE)$junction_aa
    input <- save_input(x, sprintf("field-%s-%g", cs$metric, cs$n))
    # The length window of the search: TCRdist skips pairs g apart when 12 g > limit, the
    # alignment distance when 11 g > limit (BLOSUM62 puts no residue above its self score).
    counted <- window_pairs(x, cs$reach)
    seconds_1 <- NA
    for (threads in c(1L, 4L)) {
      r <- run_case(list(metric = cs$metric, input = input, limit = cs$limit,
                         threads = threads), timed = TRUE)
      if (!is.null(r$error)) {
        rows[[length(rows) + 1L]] <- data.frame(metric = cs$metric, sequences = format_count(cs$n),
          limit = cs$limit, threads = threads, seconds = "-", busy_cores = "-", peak_mb = "-",
          rows = r$error, checked_per_core_s = "-", skipped = "-", speedup = "-",
          target = cs$target)
        next
      }
      if (threads == 1L) seconds_1 <- r$seconds
      busy <- r$cpu / r$seconds
      rows[[length(rows) + 1L]] <- data.frame(
        metric = cs$metric, sequences = format_count(cs$n), limit = cs$limit, threads = threads,
        seconds = format_num(r$seconds), busy_cores = format_num(busy),
        peak_mb = format_mb(r$peak_mb), rows = format_count(r$rows),
        checked_per_core_s = format_num(counted$near / r$cpu),
        skipped = sprintf("%.1f%%", 100 * (1 - counted$near / counted$all)),
        speedup = format_ratio(seconds_1 / r$seconds), target = cs$target)
    }
  }
  print_table(do.call(rbind, rows), paste(
    "seconds: wall time of the call (one run); busy_cores: its CPU time over wall time;",
    "peak_mb: peak resident memory of the child (VmHWM); checked_per_core_s: pairs of unique",
    "sequences inside the length window per CPU second; skipped: pairs outside it, never",
    "checked; speedup: 1 thread / this run. The targets are for 15 threads, which this shared",
    "machine does not give a benchmark: compare the 4-thread time scaled by busy cores."))
  bench_footer()
}

bench_entry(field_case, main)
