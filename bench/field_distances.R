# TCRdist and the alignment distance: sequence_pairs() on synthetic CDR3s (generate.R). TCRdist
# at limits 12 and 24 on 10^5 sequences, at 1 and 8 threads; paired receptors (the generator's
# CDR3s and alpha chains made from them, summed, limit 36) on 10^5 at 8 threads; 10^3 queries
# against 10^6 targets at 24 (8 threads); the alignment distance at 20 on 10^4 (1 and 8
# threads), on 10^5 and 10^3 queries against 10^6 (8 threads); TCRdist at 24 on 10^6 (8
# threads, about a minute and a half). Prints the time, busy cores
# (CPU / wall), peak memory, the rows, the pairs the kernel checked per second per busy core,
# and the fraction of pairs the length bound skipped (counted here from the lengths of the
# unique sequences, as the search sees them), beside the targets at 15 threads. Every case
# runs in a child Rscript of its own under /usr/bin/time -v. The machine is shared with other
# work: at most 8 threads.
#
# QUORVEL_BENCH_FIELD_BIG  1 adds 10^6 sequences under TCRdist at 12 (8 threads)

local({
  arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(arg)) dirname(arg[1]) else "bench", "run.R"))
})

field_case <- function(case) {
  suppressPackageStartupMessages(library(Quorvel))
  x <- readRDS(case$input)
  y <- if (!is.null(case$target)) readRDS(case$target)
  call <- function() {
    if (identical(case$kind, "paired")) {
      return(sequence_pairs(x, max_distance = case$limit, metric = case$metric,
                            sequence_column = c("cdr3_beta", "cdr3_alpha"),
                            nthreads = case$threads, unknown = "ignore"))
    }
    sequence_pairs(x, y, max_distance = case$limit, metric = case$metric,
                   nthreads = case$threads, unknown = "ignore")
  }
  start_measuring()
  timing <- time_reps(call, 1L, max_seconds = Inf)
  list(seconds = timing$median, cpu = timing$cpu, rows = nrow(timing$value))
}

# Pairs of unique sequences whose lengths differ by at most `reach`, and all pairs (of x with
# itself, or of x against y).
window_pairs <- function(x, reach, y = NULL) {
  count_of <- function(v) {
    counts <- table(nchar(unique(v)))
    list(len = as.integer(names(counts)), n = as.numeric(counts))
  }
  a <- count_of(x)
  if (is.null(y)) {
    near <- 0
    for (i in seq_along(a$len)) for (j in seq_along(a$len)) {
      if (j < i || abs(a$len[i] - a$len[j]) > reach) next
      near <- near + if (i == j) a$n[i] * (a$n[i] - 1) / 2 else a$n[i] * a$n[j]
    }
    return(list(near = near, all = sum(a$n) * (sum(a$n) - 1) / 2))
  }
  b <- count_of(y)
  close <- abs(outer(a$len, b$len, `-`)) <= reach
  list(near = sum(outer(a$n, b$n)[close]), all = sum(a$n) * sum(b$n))
}

# Alpha chains for the generator's beta chains: each beta under a fixed exchange of residues
# (so receptors near in beta are near in alpha too), a third of them with one substitution
# more, at a random position past the third.
alpha_chains <- function(beta) {
  set.seed(20240613L)
  alpha <- chartr("ACDEFGHIKLMNPQRSTVWY", "SVNQYAKLRIFDPEHGTMWC", beta)
  at <- which(stats::runif(length(alpha)) < 1 / 3 & nchar(alpha) > 4)
  pos <- 4L + as.integer(stats::runif(length(at)) * (nchar(alpha[at]) - 4L))
  substr(alpha[at], pos, pos) <- sample(strsplit("ACDEFGHIKLMNPQRSTVWY", "")[[1]],
                                         length(at), TRUE)
  alpha
}

main <- function() {
  big <- !Sys.getenv("QUORVEL_BENCH_FIELD_BIG") %in% c("", "0", "false", "FALSE")
  cases <- list(
    list(metric = "tcrdist", n = 1e5, limit = 12, reach = 1, threads = c(1L, 8L),
         target = "< 2 s at 15 threads"),
    list(metric = "tcrdist", n = 1e5, limit = 24, reach = 2, threads = c(1L, 8L),
         target = "< 2 s at 15 threads"),
    list(metric = "tcrdist", kind = "paired", n = 1e5, limit = 36, reach = 3, threads = 8L,
         target = "-"),
    list(metric = "tcrdist", kind = "query", n = 1e6, queries = 1e3, limit = 24, reach = 2,
         threads = 8L, target = "< 2 s at 15 threads"),
    list(metric = "alignment", n = 1e4, limit = 20, reach = 1, threads = c(1L, 8L),
         target = "-"),
    list(metric = "alignment", n = 1e5, limit = 20, reach = 1, threads = 8L,
         target = "< 30 s at 15 threads"),
    list(metric = "alignment", kind = "query", n = 1e6, queries = 1e3, limit = 20, reach = 1,
         threads = 8L, target = "< 2 s at 15 threads"),
    list(metric = "tcrdist", n = 1e6, limit = 24, reach = 2, threads = 8L,
         target = "< 2 min at 15 threads")
  )
  if (big) {
    cases <- c(cases, list(
      list(metric = "tcrdist", n = 1e6, limit = 12, reach = 1, threads = 8L,
           target = "-")
    ))
  }
  if (bench_quick()) {
    cases <- lapply(cases, function(cs) {
      cs$n <- min(cs$n, 1e4)
      cs
    })
  }
  bench_header("sequence_pairs: TCRdist and the alignment distance",
               paste("synthetic CDR3s of generate.R (seed 20240612); paired: alpha chains made from",
                     "them (alpha_chains())"),
               paste("TCRdist (defaults: dist_weight 3, gap_penalty 12) at 12 and 24 on 10^5,",
                     "paired receptors (beta + alpha, sum) at 36 on 10^5, 10^3 queries vs",
                     "10^6; the alignment distance (BLOSUM62, gaps -11/-11) at 20 on 10^4 and",
                     "10^5, 10^3 queries vs 10^6; 1 and 8 threads (a shared machine: 8 at",
                     "most); one run each; TCRdist at 24 on 10^6", if (big) "; at 12 on 10^6 (BIG)"))
  rows <- list()
  for (cs in cases) {
    kind <- cs$kind %||% "pairs"
    x <- utils::read.delim(synthetic_set(cs$n), stringsAsFactors = FALSE)$junction_aa
    y <- NULL
    what <- format_count(cs$n)
    if (kind == "paired") {
      x <- data.frame(cdr3_beta = x, cdr3_alpha = alpha_chains(x))
      what <- paste(what, "paired")
    } else if (kind == "query") {
      y <- x
      x <- utils::read.delim(synthetic_set(1e4, seed = 777L),
                             stringsAsFactors = FALSE)$junction_aa[seq_len(cs$queries)]
      what <- sprintf("%s vs %s", format_count(cs$queries), format_count(cs$n))
    }
    input <- save_input(x, sprintf("field-%s-%s-%g", cs$metric, kind, cs$n))
    target <- if (!is.null(y)) save_input(y, sprintf("field-%s-target-%g", cs$metric, cs$n))
    # The length window of the search: TCRdist skips pairs g apart when 12 g > limit, the
    # alignment distance when 11 g > limit (BLOSUM62 puts no residue above its self score).
    # Paired receptors: the window of the searched column (beta) at its limit.
    counted <- if (kind == "paired") window_pairs(x$cdr3_beta, cs$reach)
               else window_pairs(x, cs$reach, y)
    seconds_1 <- NA
    for (threads in cs$threads) {
      r <- run_case(list(metric = cs$metric, kind = kind, input = input, target = target,
                         limit = cs$limit, threads = threads), timed = TRUE)
      if (!is.null(r$error)) {
        rows[[length(rows) + 1L]] <- data.frame(metric = cs$metric, sequences = what,
          limit = cs$limit, threads = threads, seconds = "-", busy_cores = "-", peak_mb = "-",
          rows = r$error, checked_per_core_s = "-", skipped = "-", speedup = "-",
          target = cs$target)
        next
      }
      if (threads == 1L) seconds_1 <- r$seconds
      busy <- r$cpu / r$seconds
      rows[[length(rows) + 1L]] <- data.frame(
        metric = cs$metric, sequences = what, limit = cs$limit, threads = threads,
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
    "sequences inside the length window per CPU second (paired: of the searched column);",
    "skipped: pairs outside it, never checked; speedup: 1 thread / this run. The targets are",
    "for 15 threads, which this shared machine does not give a benchmark: compare the",
    "8-thread time scaled by busy cores."))
  bench_footer()
}

bench_entry(field_case, main)
